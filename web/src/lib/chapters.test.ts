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

describe('chapter orders', () => {
  // `detail` is the order the server sends. The list order ("asc", "desc") is
  // for display only; the reading order alone gives next, previous and first.
  const cases: { name: string; detail: C[]; reading: number[]; asc: number[]; desc: number[] }[] = [
    {
      name: 'newest first puts the unnumbered extra at its position, after 10',
      detail: [ch(1, 1), ch(2, 2), ch(10, 10), ch(99, undefined, 'Extra')],
      reading: [1, 2, 10, 99],
      asc: [1, 2, 99, 10],
      desc: [10, 99, 2, 1],
    },
    {
      name: 'an extra third in the detail counts as 3 (its position from 1)',
      detail: [ch(1, 1), ch(2, 2), ch(99, undefined, 'Extra'), ch(10, 10)],
      reading: [1, 2, 10, 99],
      asc: [1, 2, 99, 10],
      desc: [10, 99, 2, 1],
    },
    {
      name: 'an unnumbered chapter ties with the number equal to its position',
      detail: [ch(1, 1), ch(2, undefined, 'Bonus'), ch(3, 2)],
      reading: [1, 3, 2],
      asc: [1, 2, 3],
      desc: [2, 3, 1],
    },
    {
      name: 'equal numbers keep their detail order in the list, and go by key to read',
      detail: [ch(5, 3, '3b'), ch(6, 3, '3a'), ch(7, 1)],
      reading: [7, 6, 5],
      asc: [7, 5, 6],
      desc: [5, 6, 7],
    },
    {
      name: 'unnumbered keys read in the locale order, not byte order',
      detail: [ch(1, 1), ch(3, undefined, 'Extra'), ch(2, undefined, 'bonus')],
      reading: [1, 2, 3],
      asc: [1, 3, 2],
      desc: [2, 3, 1],
    },
    {
      name: 'an accented key reads with its plain letter',
      detail: [ch(2, undefined, 'Fin'), ch(1, undefined, 'Épilogue')],
      reading: [1, 2],
      asc: [2, 1],
      desc: [1, 2],
    },
    {
      name: 'equal numbers read by key in the locale order',
      detail: [ch(1, 5, '5B'), ch(2, 5, '5a')],
      reading: [2, 1],
      asc: [1, 2],
      desc: [1, 2],
    },
    {
      name: 'numbers, not text',
      detail: [ch(1, 10), ch(2, 2), ch(3, 1)],
      reading: [3, 2, 1],
      asc: [3, 2, 1],
      desc: [1, 2, 3],
    },
    {
      name: 'fractional numbers',
      detail: [ch(1, 1), ch(2, 1.5), ch(3, 2)],
      reading: [1, 2, 3],
      asc: [1, 2, 3],
      desc: [3, 2, 1],
    },
    {
      name: 'zero is a number',
      detail: [ch(1, undefined, 'Oneshot'), ch(2, 0)],
      reading: [2, 1],
      asc: [2, 1],
      desc: [1, 2],
    },
    { name: 'empty list', detail: [], reading: [], asc: [], desc: [] },
  ];

  it.each(cases)('$name', ({ detail, reading, asc, desc }) => {
    const before = ids(detail);
    expect(ids(readingOrder(detail))).toEqual(reading);
    expect(ids(sortChapters(detail, 'source'))).toEqual(before);
    expect(ids(sortChapters(detail, 'asc'))).toEqual(asc);
    expect(ids(sortChapters(detail, 'desc'))).toEqual(desc);
    expect(ids(detail)).toEqual(before);
  });

  it.each(cases)('next, previous and first follow the reading order, from any list: $name', ({ detail, reading }) => {
    // The series page holds the detail or one of its display orders; the
    // reader holds the reading order. Both must name the same chapters.
    const lists = [
      detail,
      readingOrder(detail),
      ...(['source', 'asc', 'desc'] as const).map((m) => sortChapters(detail, m)),
    ];
    for (const list of lists) {
      expect(firstChapter(list)?.id ?? null).toBe(reading[0] ?? null);
      reading.forEach((id, i) => {
        expect(adjacentChapter(list, id, 1)?.id ?? null).toBe(reading[i + 1] ?? null);
        expect(adjacentChapter(list, id, -1)?.id ?? null).toBe(reading[i - 1] ?? null);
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

  it("counts the progress chapter's place in the detail, not in reading order", () => {
    // The server lists byte order ("Extra" before "bonus"); reading order would put "bonus" second.
    const detail = [ch(1, 1), ch(3, undefined, 'Extra'), ch(2, undefined, 'bonus')];
    expect(readingSummary(detail, 2)?.current).toBe(3);
    expect(readingSummary(detail, 3)?.current).toBe(2);
  });
});
