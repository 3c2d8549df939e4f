import { describe, expect, it } from 'vitest';
import type { IntegrityIssue } from './api';
import {
  byteSize,
  folderReportLines,
  groupIssues,
  integritySummary,
  isArchiveName,
  issueLabel,
  percent,
} from './report';

describe('library tools', () => {
  it.each([
    ['Tome 1.cbz', true],
    ['serie.ZIP', true],
    ['notes.txt', false],
    ['archive.cbz.txt', false],
    ['cbz', false],
  ])('archive name %s', (name, ok) => expect(isArchiveName(name)).toBe(ok));

  it.each([
    [0, 0, 0],
    [50, 200, 25],
    [199, 200, 99],
    [300, 200, 100],
    [10, -1, 0],
  ])('percent %i of %i', (sent, total, want) => expect(percent(sent, total)).toBe(want));

  it.each([
    [500, '1 Ko'],
    [2048, '2 Ko'],
    [5 * 1024 * 1024 + 300 * 1024, '5,3 Mo'],
    [3 * 1024 ** 3, '3 Go'],
  ])('size %i', (n, want) => expect(byteSize(n).replace(/\u202f|\u00a0/g, ' ')).toBe(want));

  it.each([
    [
      { archives_found: 0, imported_archives: 0, chapters_added: 0, already_imported: 0 },
      ['Aucune archive .cbz ou .zip trouvée dans le dossier de la bibliothèque.'],
    ],
    [
      { archives_found: 3, imported_archives: 1, chapters_added: 1, already_imported: 2 },
      ['3 archives trouvées.', '1 archive importée : 1 chapitre ajouté.', '2 archives déjà importées.'],
    ],
    [
      { archives_found: 1, imported_archives: 1, chapters_added: 4, already_imported: 0 },
      ['1 archive trouvée.', '1 archive importée : 4 chapitres ajoutés.'],
    ],
  ])('folder report %#', (report, lines) => expect(folderReportLines(report)).toEqual(lines));

  it('groups issues by series in report order', () => {
    const issue = (id: number, title: string, key: string, detail: string): IntegrityIssue => ({
      manga_id: id,
      manga_title: title,
      chapter_id: 10,
      chapter_key: key,
      kind: 'pages_missing',
      detail,
      can_redownload: id === 2,
    });
    const groups = groupIssues([issue(2, 'B', '1', 'x'), issue(1, 'A', '3', 'y'), issue(2, 'B', '2', 'z')]);
    expect(groups.map((g) => [g.mangaId, g.title, g.canRedownload, g.issues.length])).toEqual([
      [2, 'B', true, 2],
      [1, 'A', false, 1],
    ]);
    expect(groupIssues(null)).toEqual([]);
    expect(issueLabel(groups[0].issues[1])).toBe('Chapitre 2 — z');
    expect(issueLabel({ ...groups[0].issues[0], chapter_key: undefined })).toBe('Chapitre — x');
  });

  it.each([
    [2, 10, 0, '2 chapitres vérifiés, 10 pages : aucun problème trouvé.'],
    [1, 1, 1, '1 chapitre vérifié, 1 page : 1 problème trouvé.'],
    [5, 40, 3, '5 chapitres vérifiés, 40 pages : 3 problèmes trouvés.'],
  ])('summary %i %i %i', (c, p, i, want) => expect(integritySummary(c, p, i)).toBe(want));
});
