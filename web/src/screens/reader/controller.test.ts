import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const calls: { progress: any[]; settings: any[]; bookmarks: any[] } = { progress: [], settings: [], bookmarks: [] };
let pagesAnswer: any;
let settingsAnswer: any;
let detailAnswer: any;

vi.mock('../../api', () => ({
  api: {
    bookmarks: async () => ({ bookmarks: [] }),
    chapterPages: async () => pagesAnswer,
    readerSettings: async () => settingsAnswer,
    manga: async () => detailAnswer,
    me: async () => ({ device: { id: 1, name: 'Ici' } }),
    saveProgress: async (r: any) => {
      calls.progress.push(r);
      return r;
    },
    setReaderSettings: async (_id: number, s: any) => {
      calls.settings.push(s);
      return s;
    },
    createBookmark: async (b: any) => {
      calls.bookmarks.push(b);
      return { id: 9, ...b, created_at: '' };
    },
    deleteBookmark: async () => ({ ok: true }),
  },
  messageOf: (err: any, fallback: string) => err?.message || fallback,
}));
vi.mock('../../lib/toast-store', () => ({ toast: { success: vi.fn(), error: vi.fn(), info: vi.fn() } }));

import { BUILTIN_SETTINGS } from './settings';
import { ReaderController, type ViewInfo } from './controller';

const view: ViewInfo = {
  width: 1000,
  height: 800,
  coarsePointer: false,
  hover: true,
  landscape: true,
  touch: false,
  reducedMotion: true,
  fullscreen: false,
};

const plain = { width: 600, height: 700 }; // fits an 800 px view in one screen
const tall = { width: 1000, height: 4600 };
// The aspect of one real page of those files when each holds exactly three.
const A3 = 4.6 / 3;

interface Setup {
  files: { width: number; height: number }[];
  aspect?: number;
  settings?: Partial<typeof BUILTIN_SETTINGS>;
  query?: { page?: string; rpage?: string; rtotal?: string };
  chapters?: number;
}

async function open(s: Setup) {
  pagesAnswer = {
    chapter_id: 1,
    page_count: s.files.length,
    pages: s.files.map((f, i) => ({ id: 100 + i, index: i, url: `/img/${i}`, ...f })),
    series_page_aspect: s.aspect ?? 0,
  };
  settingsAnswer = { ...BUILTIN_SETTINGS, ...s.settings };
  const n = s.chapters ?? 2;
  detailAnswer = {
    id: 7,
    title: 'T',
    chapters: Array.from({ length: n }, (_, i) => ({
      id: i + 1,
      chapter_key: String(i + 1),
      chapter_number: i + 1,
      page_count: 3,
      read: false,
    })),
  };
  const nav: string[] = [];
  const c = new ReaderController(
    7,
    1,
    s.query ?? {},
    (p) => nav.push(p),
    () => {},
  );
  c.view = { ...view };
  await c.start();
  c.setView({ ...view });
  return { c, nav };
}

beforeEach(() => {
  calls.progress = [];
  calls.settings = [];
  calls.bookmarks = [];
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('paging through files, pairs and segments', () => {
  type Op = 'next' | 'prev';
  const cases: [string, Setup, Op[], { index: number; segment: number; count: number; ended?: boolean }][] = [
    [
      'single files',
      { files: [plain, plain, plain], settings: { reading_mode: 'ltr' } },
      ['next', 'next'],
      { index: 2, segment: 0, count: 3 },
    ],
    ['back at the start stays', { files: [plain, plain] }, ['prev'], { index: 0, segment: 0, count: 1 }],
    [
      'next on the last file ends the chapter',
      { files: [plain, plain] },
      ['next', 'next'],
      { index: 1, segment: 0, count: 2, ended: true },
    ],
    [
      'a stacked file steps through its real pages',
      { files: [plain, tall, plain], aspect: A3 },
      ['next', 'next', 'next'],
      { index: 1, segment: 2, count: 4 },
    ],
    [
      'leaving a stacked file forwards',
      { files: [plain, tall, plain], aspect: A3 },
      ['next', 'next', 'next', 'next'],
      { index: 2, segment: 0, count: 5 },
    ],
    [
      'going back into a stacked file shows its last real page',
      { files: [plain, tall, plain], aspect: A3, query: { page: '2' } },
      ['prev'],
      { index: 1, segment: 2, count: 4 },
    ],
    [
      'double page moves by pairs',
      { files: [plain, plain, plain, plain, plain], settings: { double_page: true } },
      ['next', 'next'],
      { index: 4, segment: 0, count: 5 },
    ],
    [
      'double page ends after the last pair',
      { files: [plain, plain, plain, plain], settings: { double_page: true } },
      ['next', 'next'],
      { index: 2, segment: 0, count: 3, ended: true },
    ],
    [
      'first page alone: 0, then (1,2), then (3,4)',
      { files: [plain, plain, plain, plain, plain], settings: { double_page: true, double_page_offset: true } },
      ['next', 'next'],
      { index: 3, segment: 0, count: 4 },
    ],
    [
      'first page alone: opening at 2 shows the pair (1,2)',
      {
        files: [plain, plain, plain, plain],
        settings: { double_page: true, double_page_offset: true },
        query: { page: '2' },
      },
      [],
      { index: 1, segment: 0, count: 2 },
    ],
    [
      'bookmark jump to a real page inside a stacked file',
      { files: [plain, tall, tall], aspect: 1.15, query: { rpage: '7', rtotal: '9' } },
      [],
      { index: 2, segment: 1, count: 7 },
    ],
    [
      'bookmark jump beyond the end is clamped to the last real page',
      { files: [plain, tall], aspect: A3, query: { rpage: '40' } },
      [],
      { index: 1, segment: 2, count: 4 },
    ],
  ];
  it.each(cases)('%s', async (_name, setup, ops, want) => {
    const { c } = await open(setup);
    for (const op of ops) c[op]();
    expect({ index: c.index, segment: c.segment, count: c.countPosition, ended: c.ended }).toEqual({
      ended: false,
      ...want,
    });
  });
});

describe('chapter end', () => {
  const cases: [
    string,
    Partial<typeof BUILTIN_SETTINGS>,
    number,
    { nav: string[]; ended: boolean; completed: boolean },
  ][] = [
    [
      'auto next opens the next chapter after reporting it read',
      { auto_next_chapter: true },
      2,
      { nav: ['/reader/7/2'], ended: false, completed: true },
    ],
    ['without auto next the end panel shows', {}, 2, { nav: [], ended: true, completed: true }],
    [
      'auto next on the last chapter shows the end panel',
      { auto_next_chapter: true },
      1,
      { nav: [], ended: true, completed: true },
    ],
    [
      'without auto mark read nothing is reported',
      { auto_mark_read: false },
      2,
      { nav: [], ended: true, completed: false },
    ],
  ];
  it.each(cases)('%s', async (_n, settings, chapters, want) => {
    const { c, nav } = await open({ files: [plain], settings, chapters });
    c.next();
    expect({ nav, ended: c.ended, completed: calls.progress.some((r) => r.completed) }).toEqual(want);
  });

  it('"Marquer comme lu" reports completion and every later report stays completed', async () => {
    const { c } = await open({ files: [plain, plain], settings: { auto_mark_read: false } });
    c.next();
    c.next();
    expect(calls.progress).toEqual([]);
    c.markRead();
    c.prev();
    c.prev();
    await vi.advanceTimersByTimeAsync(500);
    expect(calls.progress.map((r) => [r.page_index, r.completed])).toEqual([
      [1, true],
      [0, true],
    ]);
  });
});

describe('progress and settings', () => {
  it('page turns within the debounce send one report with the last position and sequence', async () => {
    const { c } = await open({ files: [plain, plain, plain, plain] });
    c.next();
    c.next();
    c.next();
    expect(calls.progress).toEqual([]);
    await vi.advanceTimersByTimeAsync(500);
    expect(calls.progress).toHaveLength(1);
    expect(calls.progress[0]).toMatchObject({
      manga_id: 7,
      chapter_id: 1,
      page_index: 3,
      scroll_ratio: 0,
      completed: false,
      client_sequence: 3,
    });
    c.dispose();
    expect(calls.progress).toHaveLength(1); // nothing pending any more
  });

  it('leaving with a report pending flushes it', async () => {
    const { c } = await open({ files: [plain, plain] });
    c.next();
    c.dispose();
    expect(calls.progress.map((r) => [r.page_index, r.client_sequence])).toEqual([[1, 2]]);
  });

  it('device-only changes stay local; others write the whole shared object', async () => {
    localStorage.clear();
    const { c } = await open({ files: [plain] });
    c.setDeviceOnly(true);
    c.setSetting('fit_mode', 'height');
    expect(calls.settings).toEqual([]);
    expect(JSON.parse(localStorage.getItem('kr_device_overrides_7')!)).toEqual({ fit_mode: 'height' });
    c.setSetting('background', 'white');
    expect(calls.settings).toHaveLength(1);
    expect(calls.settings[0]).toEqual({ ...BUILTIN_SETTINGS, background: 'white' });
    expect(c.settings.fit_mode).toBe('height');
    c.resetOverride('all');
    expect(c.settings.fit_mode).toBe('width');
    expect(localStorage.getItem('kr_device_overrides_7')).toBeNull();
  });

  it('a bookmark takes the current real page and the real total', async () => {
    const { c } = await open({ files: [plain, tall, tall], aspect: 1.15, query: { rpage: '6' } });
    await c.toggleBookmark();
    expect(calls.bookmarks).toEqual([{ manga_id: 7, chapter_id: 1, real_page: 6, real_total: 9 }]);
    expect(c.bookmarkedHere).toBe(true);
  });
});

describe('inactivity return', () => {
  const setVisibility = (v: 'visible' | 'hidden') =>
    Object.defineProperty(document, 'visibilityState', { value: v, configurable: true });
  afterEach(() => {
    delete (document as any).visibilityState;
    localStorage.removeItem('kr_inactivity_minutes');
  });

  it('flushes and returns to the library after the set minutes without input, waiting while hidden', async () => {
    localStorage.setItem('kr_inactivity_minutes', '2');
    const { c, nav } = await open({ files: [plain, plain] });
    c.next();
    await vi.advanceTimersByTimeAsync(60_000);
    c.activity(); // input restarts the clock
    await vi.advanceTimersByTimeAsync(119_000);
    expect(nav).toEqual([]);
    setVisibility('hidden');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(nav).toEqual([]); // hidden at that moment: the clock starts again
    setVisibility('visible');
    await vi.advanceTimersByTimeAsync(119_000);
    expect(nav).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(nav).toEqual(['/']);
    expect(calls.progress.at(-1)).toMatchObject({ page_index: 1, client_sequence: 2 });
  });

  it.each([
    ['turned off with 0', '0', false],
    ['never on touch devices', '1', true],
  ])('%s', async (_n, minutes, touchDevice) => {
    localStorage.setItem('kr_inactivity_minutes', minutes);
    const { c, nav } = await open({ files: [plain] });
    c.view = { ...view, touch: touchDevice };
    c.armInactivity();
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(nav).toEqual([]);
    c.dispose();
  });
});
