ALTER TABLE mangas ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;

CREATE TABLE manga_categories (
  manga_id INTEGER NOT NULL REFERENCES mangas(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  PRIMARY KEY (manga_id, name)
);
CREATE INDEX idx_manga_categories_name ON manga_categories(name);
