-- display_title replaces title on screen when set; metadata_locked lists (as a
-- JSON array) the fields a person entered, which scans must not overwrite.
ALTER TABLE mangas ADD COLUMN display_title TEXT NOT NULL DEFAULT '';
ALTER TABLE mangas ADD COLUMN metadata_locked TEXT NOT NULL DEFAULT '';
