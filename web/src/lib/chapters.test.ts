import { describe, expect, it } from 'vitest';
import {
  chapterState,
  readChapterSort,
  readingSummary,
  sortChapters,
  writeChapterSort,
  type ChapterSort,
} from './chapters';

type C = { id: number; chapter_number?: number };
const ch = (id: number, n?: number): C => (n === undefined ? { id } : { id, chapter_number: n });

describe('sortChapters', () => {
  // Detail order as the server gives it: numbered by number, unnumbered last.
  const detail = [ch(1, 1), ch(2, 2), ch(10, 10), ch(99)];
  const cases: { name: string; chapters: C[]; mode: ChapterSort; want: number[] }[] = [
    { name: 'newest first puts the extra at its position 3', chapters: detail, mode: 'desc', want: [10, 99, 2, 1] },
    { name: 'oldest first', chapters: detail, mode: 'asc', want: [1, 2, 99, 10] },
    { name: 'source keeps the detail order', chapters: detail, mode: 'source', want: [1, 2, 10, 99] },
    {
      name: 'equal numbers keep their detail order, both ways',
      chapters: [ch(5, 3), ch(6, 3), ch(7, 1)],
      mode: 'desc',
      want: [5, 6, 7],
    },
    {
      name: 'equal numbers keep their detail order ascending',
      chapters: [ch(5, 3), ch(6, 3), ch(7, 1)],
      mode: 'asc',
      want: [7, 5, 6],
    },
    {
      name: 'an unnumbered chapter ties with a number equal to its position',
      chapters: [ch(1, 1), ch(2), ch(3, 2)],
      mode: 'desc',
      want: [3, 1, 2],
    },
    { name: 'fractional numbers', chapters: [ch(1, 1), ch(2, 1.5), ch(3, 2)], mode: 'desc', want: [3, 2, 1] },
    { name: 'empty list', chapters: [], mode: 'desc', want: [] },
  ];
  it.each(cases)('$name', ({ chapters, mode, want }) => {
    const before = chapters.map((c) => c.id);
    expect(sortChapters(chapters, mode).map((c) => c.id)).toEqual(want);
    expect(chapters.map((c) => c.id)).toEqual(before);
  });
});

describe('chapter sort preference', () => {
  it.each([
    [null, 'source'],
    ['asc', 'asc'],
    ['desc', 'desc'],
    ['DESC', 'source'],
    ['garbage', 'source'],
  ] as const)('stored %s reads as %s', (stored, want) => {
    expect(readChapterSort({ getItem: () => stored })).toBe(want);
  });

  it('removes the key for the source order', () => {
    const store = new Map<string, string>([['kr_chapter_sort', 'asc']]);
    const storage = {
      setItem: (k: string, v: string) => void store.set(k, v),
      removeItem: (k: string) => void store.delete(k),
    };
    writeChapterSort(storage, 'desc');
    expect(store.get('kr_chapter_sort')).toBe('desc');
    writeChapterSort(storage, 'source');
    expect(store.has('kr_chapter_sort')).toBe(false);
  });
});

describe('chapterState', () => {
  it.each([
    [{ read: true, started: false }, 'done'],
    [{ read: true }, 'done'],
    [{ read: false, started: true }, 'in-progress'],
    [{ read: false }, 'unread'],
  ])('%o is %s', (c, want) => {
    expect(chapterState(c)).toBe(want);
  });
});

describe('readingSummary', () => {
  const chapters = (n: number) => Array.from({ length: n }, (_, i) => ({ id: 100 + i }));
  const cases: { name: string; n: number; progress?: number; want: [number, number, number, string, string] | null }[] =
    [
      {
        name: 'first of three',
        n: 3,
        progress: 100,
        want: [1, 3, 33, 'Chapitre 1 / 3 · 33 %', 'Tu en es au chapitre 1 sur 3'],
      },
      {
        name: 'second of three rounds up',
        n: 3,
        progress: 101,
        want: [2, 3, 67, 'Chapitre 2 / 3 · 67 %', 'Tu en es au chapitre 2 sur 3'],
      },
      {
        name: 'last is 100 %',
        n: 4,
        progress: 103,
        want: [4, 4, 100, 'Chapitre 4 / 4 · 100 %', 'Tu en es au chapitre 4 sur 4'],
      },
      {
        name: 'one of eight rounds half up',
        n: 8,
        progress: 100,
        want: [1, 8, 13, 'Chapitre 1 / 8 · 13 %', 'Tu en es au chapitre 1 sur 8'],
      },
      { name: 'no progress', n: 3, progress: undefined, want: null },
      { name: 'no chapters', n: 0, progress: 100, want: null },
      { name: 'progress on a chapter no longer listed', n: 3, progress: 555, want: null },
    ];
  it.each(cases)('$name', ({ n, progress, want }) => {
    const s = readingSummary(chapters(n), progress);
    if (want === null) {
      expect(s).toBeNull();
      return;
    }
    expect(s && [s.current, s.total, s.percent, s.label, s.hint]).toEqual(want);
  });
});
