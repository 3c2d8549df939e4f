// Followed series: the news list and its wording.
import type { Follow, MangaDetail, RemoteChapter } from '../api';

/** "1 nouveau chapitre", "3 nouveaux chapitres". */
export function newChaptersLabel(n: number): string {
  return n === 1 ? '1 nouveau chapitre' : `${n} nouveaux chapitres`;
}

/** Follows with something new, most first (the server's order, kept). */
export function withNews(follows: Follow[]): Follow[] {
  return follows.filter((f) => f.pending_count > 0);
}

/**
 * Where a source takes over a library series: the first remote chapter (by
 * number, no number counting as 0) past the highest chapter the library holds.
 */
export function proposedResume(local: MangaDetail['chapters'], remote: RemoteChapter[]): RemoteChapter | null {
  const sorted = sortRemoteChapters(remote);
  let highest = 0;
  for (const c of local) {
    const n = Number(c.chapter_key);
    if (Number.isFinite(n) && n > highest) highest = n;
  }
  return sorted.find((c) => (c.chapter_number ?? 0) > highest) ?? sorted[0] ?? null;
}

/** Remote chapters by ascending number; without a number counts as 0; ties keep the source's order. */
export function sortRemoteChapters(remote: RemoteChapter[]): RemoteChapter[] {
  return remote
    .map((c, i) => ({ c, i }))
    .sort((a, b) => (a.c.chapter_number ?? 0) - (b.c.chapter_number ?? 0) || a.i - b.i)
    .map(({ c }) => c);
}
