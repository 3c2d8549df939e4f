import { describe, expect, it } from 'vitest';
import { activeNavRoute, matchRoute, navEntries, readerPath, type Route } from './routes';

describe('matchRoute', () => {
  const cases: [string, Route][] = [
    ['/pair', { name: 'pair', code: null }],
    ['/p/ABCD-EFGH', { name: 'pair', code: 'ABCD-EFGH' }],
    ['/p/abcd', { name: 'pair', code: 'abcd' }],
    ['/p/abc', { name: 'notfound', path: '/p/abc' }],
    ['/p/ABCDEFGHIJKLMNOPQ', { name: 'notfound', path: '/p/ABCDEFGHIJKLMNOPQ' }],
    ['/p/AB_CD', { name: 'notfound', path: '/p/AB_CD' }],
    ['/reader/12/345', { name: 'reader', mangaId: 12, chapterId: 345 }],
    ['/reader/12/abc', { name: 'notfound', path: '/reader/12/abc' }],
    ['/reader/12', { name: 'notfound', path: '/reader/12' }],
    ['/manga/7', { name: 'manga', id: 7 }],
    ['/manga/7/', { name: 'manga', id: 7 }],
    ['/manga/-1', { name: 'notfound', path: '/manga/-1' }],
    ['/manga/99999999999999999999', { name: 'notfound', path: '/manga/99999999999999999999' }],
    ['/source/suwayomi-42', { name: 'source', providerId: 'suwayomi-42' }],
    ['/remote/mock/a%2Fb%20c', { name: 'remote', providerId: 'mock', remoteMangaId: 'a/b c' }],
    ['/remote/mock/%E0%A4%A', { name: 'notfound', path: '/remote/mock/%E0%A4%A' }],
    ['/accueil', { name: 'home' }],
    ['/downloads', { name: 'downloads' }],
    ['/search', { name: 'search' }],
    ['/discover', { name: 'discover' }],
    ['/settings', { name: 'settings' }],
    ['/historique', { name: 'history' }],
    ['/', { name: 'library' }],
    ['', { name: 'library' }],
    ['/library', { name: 'notfound', path: '/library' }],
    ['/Accueil', { name: 'notfound', path: '/Accueil' }],
  ];
  it.each(cases)('%s', (path, want) => {
    expect(matchRoute(path)).toEqual(want);
  });
});

describe('activeNavRoute', () => {
  const cases: [string, string | null][] = [
    ['/', 'library'],
    ['/manga/3', 'library'],
    ['/remote/mock/x', 'search'],
    ['/search', 'search'],
    ['/discover', 'discover'],
    ['/source/suwayomi-1', null],
    ['/accueil', 'home'],
    ['/settings', 'settings'],
    ['/downloads', 'downloads'],
    ['/historique', null],
    ['/reader/1/2', null],
    ['/nowhere', null],
  ];
  it.each(cases)('%s marks %s', (path, want) => {
    expect(activeNavRoute(matchRoute(path))).toBe(want);
  });

  it('keeps the navigation order and leaves out screens without a backend', () => {
    expect(navEntries.map((e) => e.path)).toEqual(['/accueil', '/', '/search', '/discover', '/downloads', '/settings']);
  });
});

describe('readerPath', () => {
  it.each([
    [1, 2, undefined, '/reader/1/2'],
    [1, 2, 0, '/reader/1/2?page=0'],
    [10, 20, 7, '/reader/10/20?page=7'],
  ])('%d/%d page %s', (m, c, p, want) => {
    expect(readerPath(m, c, p)).toBe(want);
  });
});
