-- 0 until the job's series is known; no foreign key so jobs outlive series.
ALTER TABLE download_jobs ADD COLUMN manga_id INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_download_jobs_manga_id ON download_jobs(manga_id) WHERE manga_id != 0;
