// Chapter order of the reader: numbered chapters first, by number; the rest
// (and equal numbers) by key in the locale-aware text order.

export interface ChapterLike {
  id: number;
  chapter_key: string;
  chapter_number?: number | null;
}

function hasNumber(c: ChapterLike): boolean {
  return typeof c.chapter_number === 'number' && Number.isFinite(c.chapter_number);
}

export function compareChapters(a: ChapterLike, b: ChapterLike): number {
  const an = hasNumber(a);
  const bn = hasNumber(b);
  if (an !== bn) return an ? -1 : 1;
  if (an && bn && a.chapter_number !== b.chapter_number) {
    return (a.chapter_number as number) - (b.chapter_number as number);
  }
  return a.chapter_key.localeCompare(b.chapter_key);
}

export function sortChapters<T extends ChapterLike>(chapters: readonly T[]): T[] {
  return [...chapters].sort(compareChapters);
}

/** Neighbour of a chapter in an already sorted list, or null. */
export function adjacentChapter<T extends ChapterLike>(
  sorted: readonly T[],
  chapterId: number,
  step: 1 | -1,
): T | null {
  const i = sorted.findIndex((c) => c.id === chapterId);
  if (i < 0) return null;
  return sorted[i + step] ?? null;
}
