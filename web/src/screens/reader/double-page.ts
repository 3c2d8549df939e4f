// Double page: two files side by side. With the offset ("first page alone"),
// file 0 stands alone and pairs start at odd indexes.

function mod(a: number, n: number): number {
  return ((a % n) + n) % n;
}

/** Index of the first file of the pair that shows file e. */
export function pairStart(e: number, offset: boolean): number {
  if (offset && e === 0) return 0;
  return e - mod(e - (offset ? 1 : 0), 2);
}

/** Second file of the pair starting at start, or -1 when it stands alone. */
export function pairSecond(start: number, fileCount: number, offset: boolean): number {
  if (offset && start === 0) return -1;
  return start + 1 < fileCount ? start + 1 : -1;
}

export interface DoublePageConditions {
  setting: boolean;
  landscapeSwitch: boolean;
  landscape: boolean;
  coarsePointer: boolean;
  viewHeight: number;
}

/** Phones in landscape (coarse pointer, short view) can opt into automatic double page. */
export const PHONE_LANDSCAPE_MAX_HEIGHT = 560;

export function doublePageActive(c: DoublePageConditions): boolean {
  if (c.setting) return true;
  return c.landscapeSwitch && c.landscape && c.coarsePointer && c.viewHeight <= PHONE_LANDSCAPE_MAX_HEIGHT;
}

/** The files shown on screen, in reading order. */
export function shownFiles(current: number, fileCount: number, double: boolean, offset: boolean): number[] {
  if (fileCount <= 0) return [];
  if (!double) return [current];
  const start = pairStart(current, offset);
  const second = pairSecond(start, fileCount, offset);
  return second >= 0 ? [start, second] : [start];
}

/** Last file on screen (the pair's second file, or the current one). */
export function lastShownFile(current: number, fileCount: number, double: boolean, offset: boolean): number {
  const s = shownFiles(current, fileCount, double, offset);
  return s.length ? s[s.length - 1] : current;
}
