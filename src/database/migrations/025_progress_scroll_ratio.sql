-- Fraction (0 to 1) of the current page already read, for tall pages.
ALTER TABLE reading_progress ADD COLUMN scroll_ratio REAL NOT NULL DEFAULT 0;
