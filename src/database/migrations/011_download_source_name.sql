ALTER TABLE download_jobs ADD COLUMN source_name TEXT NOT NULL DEFAULT '';
