// A file taller than the screen is shown one screen-sized segment at a time.

/** Tolerance before a real page is considered taller than the view. */
const TALLER_THAN_VIEW = 1.02;

export function screensPerRealPage(renderedHeight: number, realPages: number, viewHeight: number): number {
  if (!(viewHeight > 0) || !(renderedHeight > 0)) return 1;
  const perPage = renderedHeight / Math.max(1, realPages);
  return perPage > TALLER_THAN_VIEW * viewHeight ? Math.ceil(perPage / viewHeight) : 1;
}

export interface SegmentInput {
  renderedHeight: number;
  realPages: number;
  viewHeight: number;
  /** the fit lets the page be scrolled freely ("original", or "zoom" above 1) */
  freeScroll: boolean;
}

export function segmentCount(s: SegmentInput): number {
  if (s.freeScroll || !(s.viewHeight > 0) || !(s.renderedHeight > s.viewHeight + 1)) return 1;
  return Math.max(1, s.realPages) * screensPerRealPage(s.renderedHeight, s.realPages, s.viewHeight);
}

/** How far the image moves up to show segment s (pixels). */
export function segmentOffset(s: number, renderedHeight: number, viewHeight: number, segments: number): number {
  if (segments <= 1 || s <= 0) return 0;
  const v = Math.round((Math.min(s, segments - 1) * (renderedHeight - viewHeight)) / (segments - 1));
  return Math.max(0, v);
}

/** First segment of 0-based real page r inside the current file. */
export function segmentForRealPage(r: number, screens: number, segments: number): number {
  return Math.max(0, Math.min(r * Math.max(1, screens), segments - 1));
}

/** Footer addition when one real page takes several screens. */
export function segmentLabel(segment: number, screens: number): string {
  if (screens <= 1) return '';
  return `· partie ${(segment % screens) + 1}/${screens}`;
}

/** Whether the fit lets the page be scrolled freely (no segmenting, stricter swipes). */
export function isFreeScroll(fitMode: string, zoomLevel: number): boolean {
  return fitMode === 'original' || (fitMode === 'zoom' && zoomLevel > 1);
}
