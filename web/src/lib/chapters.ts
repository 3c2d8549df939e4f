// Chapter ordering and reading summary of the series page.

export type ChapterSort = 'source' | 'asc' | 'desc';

export const chapterSortKey = 'kr_chapter_sort';

export const chapterSortLabels: Record<ChapterSort, string> = {
  source: 'Ordre de la source',
  desc: 'Plus récents d\u2019abord',
  asc: 'Plus anciens d\u2019abord',
};

interface Numbered {
  chapter_number?: number;
}

/**
 * Orders chapters for display. By number, a chapter without one sorts by its
 * 0-based position in the detail's order; ties keep the detail's order.
 */
export function sortChapters<T extends Numbered>(chapters: readonly T[], mode: ChapterSort): T[] {
  if (mode === 'source') return chapters.slice();
  const sign = mode === 'asc' ? 1 : -1;
  return chapters
    .map((c, i) => ({ c, i, v: c.chapter_number ?? i }))
    .sort((a, b) => (a.v === b.v ? a.i - b.i : sign * (a.v - b.v)))
    .map((x) => x.c);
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
 * in the detail's chapter order. None when there is no progress, no chapter,
 * or the progress chapter is no longer listed.
 */
export function readingSummary(
  chapters: readonly { id: number }[],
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
