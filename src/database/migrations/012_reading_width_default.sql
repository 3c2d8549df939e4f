-- 900 was the default for a while; rows still holding it get the current one.
UPDATE manga_reader_settings SET reading_width = 700 WHERE reading_width = 900;
