-- 1: the cover was chosen by a person and scans must not replace it.
ALTER TABLE mangas ADD COLUMN cover_locked INTEGER NOT NULL DEFAULT 0;
