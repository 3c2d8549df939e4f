import type { HistoryEntry } from '../api/types';

/** The newest entry of each series, newest first (entries come newest first). */
export function latestPerSeries(entries: readonly HistoryEntry[], limit: number): HistoryEntry[] {
  const seen = new Set<number>();
  const out: HistoryEntry[] = [];
  for (const e of entries) {
    if (seen.has(e.manga_id)) continue;
    seen.add(e.manga_id);
    out.push(e);
    if (out.length >= limit) break;
  }
  return out;
}

/** Where a history entry leads: the reader at its page, or the series once finished. */
export function historyTarget(e: HistoryEntry): string {
  if (e.completed) return `/manga/${e.manga_id}`;
  return `/reader/${e.manga_id}/${e.chapter_id}?page=${e.page_index}`;
}
