-- What a scan saw of the chapter folder when it last wrote the chapter (its
-- directory entry and every page file's identity, size and times, hashed);
-- empty when unknown. A later scan that sees the same stamp leaves the chapter
-- and its pages as they are. Any other write of the chapter or its pages empties it.
ALTER TABLE chapters ADD COLUMN scan_stamp TEXT NOT NULL DEFAULT '';
