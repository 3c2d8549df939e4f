// Stacked page files: many sources deliver one image that holds several real
// pages one under the other. The reader counts, shows and bookmarks real pages
// inside such files using the series page aspect (height / width of one real
// page) measured by the server.

/** Aspect used until the server has measured the series (0) or found no stacking (-1). */
export const DEFAULT_ASPECT = 1.52;
/** A file at least this many times taller than wide holds stacked pages. */
export const TALL_RATIO = 2.2;

export interface PageSize {
  width?: number;
  height?: number;
}

export function effectiveAspect(seriesAspect: number | undefined | null): number {
  return typeof seriesAspect === 'number' && seriesAspect > 0 ? seriesAspect : DEFAULT_ASPECT;
}

function ratioOf(p: PageSize): number | null {
  const w = p.width ?? 0;
  const h = p.height ?? 0;
  if (!(w > 0) || !(h > 0)) return null;
  return h / w;
}

export function isTall(p: PageSize): boolean {
  const r = ratioOf(p);
  return r !== null && r >= TALL_RATIO;
}

export function realPagesInFile(p: PageSize, aspect: number): number {
  const r = ratioOf(p);
  if (r === null || r < TALL_RATIO) return 1;
  return Math.max(1, Math.round(r / aspect));
}

export function realPageCounts(pages: readonly PageSize[], aspect: number): number[] {
  return pages.map((p) => realPagesInFile(p, aspect));
}

export function totalRealPages(counts: readonly number[]): number {
  let t = 0;
  for (const c of counts) t += c;
  return t;
}

/** The chapter is stacked when some file holds more than one real page. */
export function isStacked(counts: readonly number[]): boolean {
  return totalRealPages(counts) > counts.length;
}

export function realPagesBefore(counts: readonly number[], file: number): number {
  let t = 0;
  const end = Math.min(file, counts.length);
  for (let i = 0; i < end; i++) t += counts[i];
  return t;
}

/** 1-based real page shown for a file, its segment and the screens one real page takes. */
export function currentRealPage(
  counts: readonly number[],
  file: number,
  segment: number,
  screensPerRealPage: number,
): number {
  return realPagesBefore(counts, file) + Math.floor(segment / Math.max(1, screensPerRealPage)) + 1;
}

export interface RealPageLocation {
  /** index of the file holding the real page */
  file: number;
  /** 0-based real page inside that file */
  inner: number;
}

/** Where 1-based real page n lives; beyond the end it is the last file. */
export function locateRealPage(counts: readonly number[], n: number): RealPageLocation {
  if (counts.length === 0) return { file: 0, inner: 0 };
  if (n <= 1) return { file: 0, inner: 0 };
  let before = 0;
  for (let i = 0; i < counts.length; i++) {
    if (n <= before + counts[i]) return { file: i, inner: n - before - 1 };
    before += counts[i];
  }
  return { file: counts.length - 1, inner: 0 };
}

/**
 * Width to draw a tall file at in the paged modes, so that one real page fills
 * the height of the view. Infinity means "no limit".
 */
export function tallDisplayWidth(readingWidth: number, viewWidth: number, viewHeight: number, aspect: number): number {
  let w = Math.min(readingWidth > 0 ? readingWidth : Infinity, viewWidth > 0 ? viewWidth : Infinity);
  if (Number.isFinite(w) && viewHeight > 0) w = Math.min(w, viewHeight / aspect);
  return w;
}
