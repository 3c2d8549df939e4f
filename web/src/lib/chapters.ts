// Chapter orders, all in one place: the reading order (next, previous and first
// chapter, for the reader and the series page alike) and the series page's
// display order; and the series page's reading summary.

export type ChapterSort = 'source' | 'asc' | 'desc';

export const chapterSortKey = 'kr_chapter_sort';

export const chapterSortLabels: Record<ChapterSort, string> = {
  source: 'Ordre de la source',
  desc: 'Plus récents d\u2019abord',
  asc: 'Plus anciens d\u2019abord',
};

export interface OrderedChapter {
  id: number;
  chapter_key: string;
  chapter_number?: number | null;
}

function hasNumber(c: OrderedChapter): boolean {
  return typeof c.chapter_number === 'number' && Number.isFinite(c.chapter_number);
}

/**
 * The reading order, the only one that decides the next, the previous and the
 * first chapter to read, on the series page as in the reader: numbered
 * chapters first; different numbers by number; otherwise by key in the
 * browser's locale-aware text order (so "bonus" comes before "Extra").
 */
export function compareChapters(a: OrderedChapter, b: OrderedChapter): number {
  const an = hasNumber(a);
  const bn = hasNumber(b);
  if (an !== bn) return an ? -1 : 1;
  if (an && bn && a.chapter_number !== b.chapter_number) {
    return (a.chapter_number as number) - (b.chapter_number as number);
  }
  return a.chapter_key.localeCompare(b.chapter_key);
}

/** The chapters in reading order (a copy; ties keep their given order). */
export function readingOrder<T extends OrderedChapter>(chapters: readonly T[]): T[] {
  return [...chapters].sort(compareChapters);
}

/**
 * The series page's list, a display order only (never used to pick the next
 * chapter): "source" is the detail's order as given; "asc" and "desc" sort by
 * `chapter_number`, a chapter without one counting as its 1-based position in
 * the detail, so an extra listed after chapter 10 stays next to it. Equal
 * values keep their detail order both ways.
 */
export function sortChapters<T extends OrderedChapter>(chapters: readonly T[], mode: ChapterSort): T[] {
  if (mode === 'source') return chapters.slice();
  const sign = mode === 'asc' ? 1 : -1;
  return chapters
    .map((c, i) => ({ c, i, v: hasNumber(c) ? (c.chapter_number as number) : i + 1 }))
    .sort((a, b) => (a.v === b.v ? a.i - b.i : sign * (a.v - b.v)))
    .map((x) => x.c);
}

/**
 * Neighbour of a chapter in reading order (step 1: the next one), or null.
 * The list may be in any order: the answer does not depend on it.
 */
export function adjacentChapter<T extends OrderedChapter>(
  chapters: readonly T[],
  chapterId: number,
  step: 1 | -1,
): T | null {
  const sorted = readingOrder(chapters);
  const i = sorted.findIndex((c) => c.id === chapterId);
  if (i < 0) return null;
  return sorted[i + step] ?? null;
}

/** Where reading starts: the first chapter in reading order. */
export function firstChapter<T extends OrderedChapter>(chapters: readonly T[]): T | null {
  return readingOrder(chapters)[0] ?? null;
}

export function readChapterSort(storage: Pick<Storage, 'getItem'>): ChapterSort {
  const v = storage.getItem(chapterSortKey);
  return v === 'asc' || v === 'desc' ? v : 'source';
}

export function writeChapterSort(storage: Pick<Storage, 'setItem' | 'removeItem'>, mode: ChapterSort): void {
  if (mode === 'source') storage.removeItem(chapterSortKey);
  else storage.setItem(chapterSortKey, mode);
}

export type ChapterState = 'done' | 'in-progress' | 'unread';

export function chapterState(c: { read: boolean; started?: boolean }): ChapterState {
  if (c.read) return 'done';
  if (c.started) return 'in-progress';
  return 'unread';
}

export interface ReadingSummary {
  current: number;
  total: number;
  percent: number;
  label: string;
  hint: string;
}

/**
 * Where the reader stands in the series, from the progress chapter's position
 * in the detail's chapter order (as the server lists it). None when there is
 * no progress, no chapter, or the progress chapter is no longer listed.
 */
export function readingSummary(
  chapters: readonly OrderedChapter[],
  progressChapterId: number | undefined,
): ReadingSummary | null {
  if (progressChapterId === undefined || chapters.length === 0) return null;
  const pos = chapters.findIndex((c) => c.id === progressChapterId);
  if (pos < 0) return null;
  const current = pos + 1;
  const total = chapters.length;
  const percent = Math.round((100 * current) / total);
  return {
    current,
    total,
    percent,
    label: `Chapitre ${current} / ${total} · ${percent} %`,
    hint: `Tu en es au chapitre ${current} sur ${total}`,
  };
}
