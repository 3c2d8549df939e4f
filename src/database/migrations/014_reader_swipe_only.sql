ALTER TABLE manga_reader_settings ADD COLUMN swipe_only INTEGER NOT NULL DEFAULT 0;
