-- 0 never measured, -1 measured without stacking, above 0 the series ratio.
ALTER TABLE mangas ADD COLUMN page_aspect REAL NOT NULL DEFAULT 0;
