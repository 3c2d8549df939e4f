import { describe, expect, it } from 'vitest';
import {
  adjacentChapter,
  chapterState,
  firstChapter,
  readChapterSort,
  readingOrder,
  readingSummary,
  sortChapters,
  writeChapterSort,
} from './chapters';

type C = { id: number; chapter_key: string; chapter_number?: number };
/** A chapter whose key is its number, or an unnumbered one named by `key`. */
const ch = (id: number, n?: number, key?: string): C =>
  n === undefined
    ? { id, chapter_key: key ?? `extra-${id}` }
    : { id, chapter_key: key ?? String(n), chapter_number: n };
const ids = (list: readonly C[]) => list.map((c) => c.id);

describe('chapter order', () => {
  // Detail order as the server gives it: numbered by number, unnumbered last.
  const detail = [ch(1, 1), ch(2, 2), ch(10, 10), ch(99)];
  // The series page used to give an unnumbered chapter its position as number
  // and the reader used to compare keys in the locale's order: each row marked
  // "disagreed" listed one way on the series page and was read another way.
  const cases: { name: string; chapters: C[]; reading: number[]; newest: number[] }[] = [
    { name: 'the server order stays as it is', chapters: detail, reading: [1, 2, 10, 99], newest: [99, 10, 2, 1] },
    {
      name: 'disagreed: an extra after chapter 10 stays after it (not at its position 3)',
      chapters: [ch(99), ch(10, 10), ch(2, 2), ch(1, 1)],
      reading: [1, 2, 10, 99],
      newest: [99, 10, 2, 1],
    },
    {
      name: 'disagreed: unnumbered chapters by key in byte order, capitals first',
      chapters: [ch(1, 1), ch(2, undefined, 'bonus'), ch(3, undefined, 'Extra')],
      reading: [1, 3, 2],
      newest: [2, 3, 1],
    },
    {
      name: 'disagreed: equal numbers by key in byte order',
      chapters: [ch(1, 5, '5b'), ch(2, 5, 'Special 5'), ch(3, 5, '5a')],
      reading: [3, 1, 2],
      newest: [2, 1, 3],
    },
    {
      name: 'disagreed: accented keys sort after plain ones',
      chapters: [ch(1, undefined, 'Épilogue'), ch(2, undefined, 'Fin')],
      reading: [2, 1],
      newest: [1, 2],
    },
    { name: 'numbers, not text', chapters: [ch(1, 10), ch(2, 2), ch(3, 1)], reading: [3, 2, 1], newest: [1, 2, 3] },
    { name: 'fractional numbers', chapters: [ch(1, 2), ch(2, 1.5), ch(3, 1)], reading: [3, 2, 1], newest: [1, 2, 3] },
    { name: 'zero is a number', chapters: [ch(1, undefined, 'Oneshot'), ch(2, 0)], reading: [2, 1], newest: [1, 2] },
    { name: 'empty list', chapters: [], reading: [], newest: [] },
  ];

  it.each(cases)('$name', ({ chapters, reading, newest }) => {
    const before = ids(chapters);
    expect(ids(readingOrder(chapters))).toEqual(reading);
    expect(ids(sortChapters(chapters, 'source'))).toEqual(reading);
    expect(ids(sortChapters(chapters, 'asc'))).toEqual(reading);
    expect(ids(sortChapters(chapters, 'desc'))).toEqual(newest);
    expect(firstChapter(chapters)?.id ?? null).toBe(reading[0] ?? null);
    expect(ids(chapters)).toEqual(before);
  });

  it.each(cases)("the reader's next chapter is the series page's next row: $name", ({ chapters }) => {
    for (const mode of ['source', 'asc', 'desc'] as const) {
      const rows = sortChapters(chapters, mode);
      const below = mode === 'desc' ? -1 : 1;
      rows.forEach((c, i) => {
        expect(adjacentChapter(chapters, c.id, 1)?.id ?? null).toBe(rows[i + below]?.id ?? null);
        expect(adjacentChapter(chapters, c.id, -1)?.id ?? null).toBe(rows[i - below]?.id ?? null);
      });
    }
  });

  it.each([
    [2, 1, 3],
    [3, 1, null],
    [1, -1, null],
    [2, -1, 1],
    [99, 1, null],
  ] as const)('neighbour of %s in direction %s is %s', (id, step, want) => {
    expect(adjacentChapter([ch(3, 3), ch(1, 1), ch(2, 2)], id, step)?.id ?? null).toBe(want);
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
  const chapters = (n: number) => Array.from({ length: n }, (_, i) => ch(100 + i, i + 1));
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
