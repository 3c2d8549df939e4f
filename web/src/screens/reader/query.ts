// Query parameters of the reader route: page (0-based file index), and a
// bookmark's rpage / rtotal.

function toInt(raw: string | null | undefined): number {
  if (raw === null || raw === undefined || raw.trim() === '') return NaN;
  const n = Number(raw);
  return Number.isFinite(n) ? Math.trunc(n) : NaN;
}

/** Index of the file to open at: non-numbers and negatives are 0, clamped to the last file. */
export function startIndex(raw: string | null | undefined, fileCount: number): number {
  const n = toInt(raw);
  if (!(n > 0)) return 0;
  return Math.max(0, Math.min(n, fileCount - 1));
}

export interface BookmarkJump {
  /** real page to go to (1-based) */
  target: number;
  /** the chapter's pagination changed since the bookmark was taken */
  approximate: boolean;
}

export function bookmarkJump(
  rpageRaw: string | null | undefined,
  rtotalRaw: string | null | undefined,
  total: number,
): BookmarkJump | null {
  const rpage = toInt(rpageRaw);
  if (!(rpage >= 1)) return null;
  const rtotal = toInt(rtotalRaw);
  return { target: Math.min(rpage, total), approximate: rtotal > 0 && rtotal !== total };
}

export const APPROXIMATE_MESSAGE = 'Position approximative : la pagination de ce chapitre a changé depuis le signet.';

export function readerPath(mangaId: number, chapterId: number, params?: Record<string, number>): string {
  const q = params ? new URLSearchParams(Object.entries(params).map(([k, v]) => [k, String(v)])).toString() : '';
  return `/reader/${mangaId}/${chapterId}${q ? `?${q}` : ''}`;
}

export interface ShownPosition {
  /** file index shown */
  page: number;
  /** the real page and total, where the counter counts real pages in stacked files */
  real: { page: number; total: number } | null;
  fileCount: number;
}

/**
 * The reader address's query for the position shown, or null when the
 * current one already opens there: `page`, plus `rpage` and `rtotal` for a
 * real page. An address on the first file without a real page stays as it is,
 * and other parameters are kept.
 */
export function positionQuery(search: string, pos: ShownPosition): string | null {
  const params = new URLSearchParams(search);
  const want: Record<string, string | null> = {
    page: String(pos.page),
    rpage: pos.real ? String(pos.real.page) : null,
    rtotal: pos.real ? String(pos.real.total) : null,
  };
  if (!pos.real && !params.has('rpage') && !params.has('rtotal')) {
    if (startIndex(params.get('page'), pos.fileCount) === pos.page) return null;
  } else if (Object.entries(want).every(([k, v]) => params.get(k) === v)) {
    return null;
  }
  for (const [k, v] of Object.entries(want)) {
    if (v === null) params.delete(k);
    else params.set(k, v);
  }
  return params.toString();
}
