CREATE TABLE manga_follows (
  manga_id INTEGER PRIMARY KEY REFERENCES mangas(id) ON DELETE CASCADE,
  provider_id TEXT NOT NULL,
  remote_manga_id TEXT NOT NULL,
  last_seen_count INTEGER NOT NULL DEFAULT -1,
  pending_count INTEGER NOT NULL DEFAULT 0,
  latest_chapter TEXT NOT NULL DEFAULT '',
  last_checked_at TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX idx_manga_follows_last_checked ON manga_follows(last_checked_at);
