// Chapter order of the series page and the reader, and the series page's
// reading summary.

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
 * The reading order, the one the series page lists, the reader moves through
 * ("next chapter") and the server gives: numbered chapters first, by number;
 * equal numbers and unnumbered chapters by key in byte order (code units, as
 * the server compares them, not the locale's order).
 */
export function compareChapters(a: OrderedChapter, b: OrderedChapter): number {
  const an = hasNumber(a);
  const bn = hasNumber(b);
  if (an !== bn) return an ? -1 : 1;
  if (an && bn && a.chapter_number !== b.chapter_number) {
    return (a.chapter_number as number) - (b.chapter_number as number);
  }
  if (a.chapter_key === b.chapter_key) return 0;
  return a.chapter_key < b.chapter_key ? -1 : 1;
}

/** The chapters in reading order (a copy; ties keep their given order). */
export function readingOrder<T extends OrderedChapter>(chapters: readonly T[]): T[] {
  return [...chapters].sort(compareChapters);
}

/**
 * The series page's list: the reading order, or its reverse for "newest
 * first". "source" is the detail's order, which is the reading order.
 */
export function sortChapters<T extends OrderedChapter>(chapters: readonly T[], mode: ChapterSort): T[] {
  const sorted = readingOrder(chapters);
  return mode === 'desc' ? sorted.reverse() : sorted;
}

/** Neighbour of a chapter in reading order (step 1: the next one), or null. */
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
 * in reading order. None when there is no progress, no chapter,
 * or the progress chapter is no longer listed.
 */
export function readingSummary(
  chapters: readonly OrderedChapter[],
  progressChapterId: number | undefined,
): ReadingSummary | null {
  if (progressChapterId === undefined || chapters.length === 0) return null;
  const pos = readingOrder(chapters).findIndex((c) => c.id === progressChapterId);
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
