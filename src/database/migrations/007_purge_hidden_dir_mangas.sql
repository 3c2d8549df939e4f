-- Series made from hidden folders at the library root (the download staging
-- folder among them) were never real series. Dependent rows go by cascade.
DELETE FROM mangas WHERE substr(title, 1, 1) = '.';
