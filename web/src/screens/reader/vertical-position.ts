// Reading position in vertical mode: which page spans the top edge of the
// scroll container, and how far down it has been read.

export interface Box {
  /** top of the page relative to the container's top edge (negative = above) */
  top: number;
  height: number;
}

export interface VerticalPosition {
  index: number;
  ratio: number;
}

export function currentVerticalPosition(boxes: readonly Box[]): VerticalPosition | null {
  for (let i = 0; i < boxes.length; i++) {
    const b = boxes[i];
    if (b.top <= 1 && b.top + b.height > 1) {
      const ratio = b.height > 0 ? Math.min(1, Math.max(0, -b.top / b.height)) : 0;
      return { index: i, ratio };
    }
  }
  return null;
}

/** A move worth reporting: another page, or the ratio moved by 0.02 or more. */
export function shouldReport(last: VerticalPosition | null, cur: VerticalPosition): boolean {
  if (!last) return true;
  // The epsilon keeps 0.12 - 0.1 (0.01999…) on the reporting side.
  return last.index !== cur.index || Math.abs(cur.ratio - last.ratio) >= 0.02 - 1e-9;
}

/** Scroll offset (from the top of the content) that puts a page's ratio at the container's top. */
export function restoreTarget(pageTop: number, pageHeight: number, ratio: number): number {
  return pageTop + pageHeight * Math.min(1, Math.max(0, ratio));
}

export const RESTORE_RETRY_MS = 400;
export const RESTORE_TOLERANCE_PX = 60;
