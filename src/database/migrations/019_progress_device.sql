ALTER TABLE reading_progress ADD COLUMN device_name TEXT NOT NULL DEFAULT '';
