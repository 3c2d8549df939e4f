CREATE TABLE manga_reader_settings (
  manga_id INTEGER PRIMARY KEY REFERENCES mangas(id) ON DELETE CASCADE,
  reading_mode TEXT NOT NULL DEFAULT 'rtl' CHECK (reading_mode IN ('rtl', 'ltr', 'vertical')),
  double_page INTEGER NOT NULL DEFAULT 0,
  fit_mode TEXT NOT NULL DEFAULT 'width' CHECK (fit_mode IN ('width', 'height', 'original', 'zoom')),
  zoom_level REAL NOT NULL DEFAULT 1.0,
  page_spacing INTEGER NOT NULL DEFAULT 8,
  preload_count INTEGER NOT NULL DEFAULT 3,
  invert_tap_zones INTEGER NOT NULL DEFAULT 0,
  auto_mark_read INTEGER NOT NULL DEFAULT 1,
  auto_next_chapter INTEGER NOT NULL DEFAULT 0,
  background TEXT NOT NULL DEFAULT 'black' CHECK (background IN ('black', 'gray', 'white')),
  brightness REAL NOT NULL DEFAULT 1.0,
  contrast REAL NOT NULL DEFAULT 1.0,
  color_filter TEXT NOT NULL DEFAULT 'none' CHECK (color_filter IN ('none', 'sepia', 'warm')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

ALTER TABLE download_jobs ADD COLUMN source_language TEXT NOT NULL DEFAULT '';
