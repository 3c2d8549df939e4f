-- CSS pixels; 0 means full width.
ALTER TABLE manga_reader_settings ADD COLUMN reading_width INTEGER NOT NULL DEFAULT 700;
