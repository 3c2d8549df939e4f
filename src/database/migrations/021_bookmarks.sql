CREATE TABLE bookmarks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  manga_id INTEGER NOT NULL REFERENCES mangas(id) ON DELETE CASCADE,
  chapter_id INTEGER NOT NULL REFERENCES chapters(id) ON DELETE CASCADE,
  real_page INTEGER NOT NULL,
  real_total INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  UNIQUE (chapter_id, real_page)
);
CREATE INDEX idx_bookmarks_manga_id ON bookmarks(manga_id);
