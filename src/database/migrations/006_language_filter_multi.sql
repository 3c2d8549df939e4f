-- A language list chosen before "all" became a list entry gains it, so those
-- users keep seeing every language. An empty list or a value that is not JSON
-- is left for the settings code to handle. CASE keeps json_each away from
-- values that are not valid JSON.
UPDATE app_settings
SET value = json_insert(value, '$[#]', 'all')
WHERE key = 'enabled_languages'
  AND CASE
        WHEN json_valid(value) THEN
          json_type(value) = 'array'
          AND json_array_length(value) > 0
          AND NOT EXISTS (SELECT 1 FROM json_each(app_settings.value) AS e WHERE e.value = 'all')
        ELSE 0
      END;
