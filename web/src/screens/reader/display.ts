// Display styles derived from the effective settings.
import type { ReaderSettings } from './settings';

export function backgroundColor(bg: string): string {
  if (bg === 'white') return '#fff';
  if (bg === 'gray') return '#3a3a3a';
  return '#000';
}

export function imageFilter(s: Pick<ReaderSettings, 'brightness' | 'contrast' | 'color_filter'>): string {
  const parts: string[] = [];
  if (s.brightness !== 1) parts.push(`brightness(${s.brightness})`);
  if (s.contrast !== 1) parts.push(`contrast(${s.contrast})`);
  if (s.color_filter === 'sepia') parts.push('sepia(0.5)');
  else if (s.color_filter === 'warm') parts.push('sepia(0.25) saturate(1.15)');
  return parts.length ? parts.join(' ') : 'none';
}

/** Width limit of the paged view in CSS pixels; Infinity = the full width. */
export function pagedWidthLimit(readingWidth: number, double: boolean): number {
  if (!(readingWidth > 0)) return Infinity;
  return double ? readingWidth * 2 : readingWidth;
}

export interface ImageStyle {
  width?: string;
  height?: string;
  maxWidth?: string;
  maxHeight?: string;
  objectFit?: string;
}

/**
 * Style of one image in the paged modes. limit is the width available to this
 * image (already halved in double page), naturalWidth its intrinsic width.
 */
export function pagedImageStyle(fit: string, zoom: number, limit: number, naturalWidth: number): ImageStyle {
  const lim = Number.isFinite(limit) ? `${limit}px` : '100%';
  switch (fit) {
    case 'height':
      return { maxWidth: `min(${lim}, 100%)`, maxHeight: '100%', width: 'auto', height: 'auto', objectFit: 'contain' };
    case 'original':
      return { width: naturalWidth > 0 ? `${naturalWidth}px` : 'auto', maxWidth: 'none', height: 'auto' };
    case 'zoom':
      return {
        width: naturalWidth > 0 ? `${Math.round(naturalWidth * zoom)}px` : 'auto',
        maxWidth: 'none',
        height: 'auto',
      };
    default:
      return { width: Number.isFinite(limit) ? `min(${lim}, 100%)` : '100%', height: 'auto' };
  }
}

/** Style of one page in vertical mode. */
export function verticalImageStyle(fit: string, zoom: number, readingWidth: number, naturalWidth: number): ImageStyle {
  if (fit === 'original') {
    return { width: naturalWidth > 0 ? `${naturalWidth}px` : 'auto', maxWidth: '100%', height: 'auto' };
  }
  const z = fit === 'zoom' ? zoom : 1;
  const max = readingWidth > 0 ? Math.round(readingWidth * z) : 900 * z;
  return { width: '100%', maxWidth: `${max}px`, height: 'auto' };
}

export const MODE_HINTS: Record<string, string> = {
  rtl: '← Sens manga : page suivante à gauche',
  ltr: 'Sens comic : page suivante à droite →',
  vertical: '↓ Webtoon : défilement vertical',
};

export interface CounterInput {
  stackedPaged: boolean;
  currentReal: number;
  totalReal: number;
  index: number;
  second: number;
  files: number;
}

export function counterText(c: CounterInput): string {
  if (c.stackedPaged) return `${c.currentReal} / ${c.totalReal}`;
  const first = `${c.index + 1}`;
  const pair = c.second >= 0 ? `${first}-${c.second + 1}` : first;
  return `${pair} / ${c.files}`;
}
