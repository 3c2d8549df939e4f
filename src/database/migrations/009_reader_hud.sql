ALTER TABLE manga_reader_settings ADD COLUMN hud_auto_hide INTEGER NOT NULL DEFAULT 1;
ALTER TABLE manga_reader_settings ADD COLUMN hud_reveal TEXT NOT NULL DEFAULT 'tap'
  CHECK (hud_reveal IN ('tap', 'double-tap'));
