-- One bookmark per series: keep each series' newest one (highest id).
CREATE TABLE bookmarks_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  manga_id INTEGER NOT NULL UNIQUE REFERENCES mangas(id) ON DELETE CASCADE,
  chapter_id INTEGER NOT NULL REFERENCES chapters(id) ON DELETE CASCADE,
  real_page INTEGER NOT NULL,
  real_total INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

INSERT INTO bookmarks_new (manga_id, chapter_id, real_page, real_total, created_at)
SELECT manga_id, chapter_id, real_page, real_total, created_at
FROM bookmarks
WHERE id IN (SELECT MAX(id) FROM bookmarks GROUP BY manga_id)
ORDER BY id;

DROP TABLE bookmarks;
ALTER TABLE bookmarks_new RENAME TO bookmarks;
