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
