import { describe, expect, it } from 'vitest';
import { rescanSummary, rescanWarnings, typedFolder } from './summary';

describe('rescanSummary', () => {
  const cases: [number, number, string][] = [
    [0, 0, 'Aucune série trouvée dans le dossier de la bibliothèque.'],
    [1, 1, '1 série et 1 chapitre trouvés.'],
    [1, 12, '1 série et 12 chapitres trouvés.'],
    [3, 40, '3 séries et 40 chapitres trouvés.'],
  ];
  it.each(cases)('%i series, %i chapters', (mangas, chapters, want) => {
    expect(rescanSummary({ mangas_scanned: mangas, chapters_scanned: chapters, warnings: null })).toBe(want);
  });
});

describe('rescanWarnings', () => {
  it('reads null as no warning and keeps the server order', () => {
    expect(rescanWarnings({ mangas_scanned: 0, chapters_scanned: 0, warnings: null })).toEqual([]);
    expect(rescanWarnings({ mangas_scanned: 0, chapters_scanned: 0, warnings: ['b', 'a'] })).toEqual(['b', 'a']);
  });
});

describe('typedFolder', () => {
  it.each([
    ['  /srv/mangas  ', { path: '/srv/mangas' }],
    ['D:\\Mangas', { path: 'D:\\Mangas' }],
    ['   ', { error: 'Indique le chemin complet d’un dossier.' }],
  ])('%j', (text, want) => {
    expect(typedFolder(text)).toEqual(want);
  });
});
