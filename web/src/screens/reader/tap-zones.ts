// Tap zones and swipe direction. The comic direction ("ltr") is the reference:
// right zone / finger moving left = next. Manga ("rtl") reverses it and
// inverted tap zones reverse it once more.

export type ReadingMode = 'rtl' | 'ltr' | 'vertical';
export type Zone = 'left' | 'centre' | 'right';
export type Turn = 'next' | 'prev';
export type TapAction = Turn | 'toggle-bars' | 'none';

/** The view is split in three equal columns. */
export function zoneAt(x: number, width: number): Zone {
  if (!(width > 0)) return 'centre';
  if (x < width / 3) return 'left';
  if (x >= (2 * width) / 3) return 'right';
  return 'centre';
}

function reversed(mode: ReadingMode, invert: boolean): boolean {
  return (mode === 'rtl') !== invert;
}

export function sideTapTurn(zone: 'left' | 'right', mode: ReadingMode, invert: boolean): Turn {
  const next = zone === 'right';
  return next !== reversed(mode, invert) ? 'next' : 'prev';
}

/** Turn for a horizontal swipe of dx pixels (negative: the finger moved left). */
export function swipeTurn(dx: number, mode: ReadingMode, invert: boolean): Turn {
  const next = dx < 0;
  return next !== reversed(mode, invert) ? 'next' : 'prev';
}

/** A tap this soon after a swipe is the tail of the swipe. */
export const TAP_AFTER_SWIPE_MS = 350;
/** Two taps this close form a double tap. */
export const DOUBLE_TAP_MS = 300;

export interface TapSettings {
  mode: ReadingMode;
  invert: boolean;
  swipeOnly: boolean;
  hudReveal: 'tap' | 'double-tap' | string;
}

export interface TapState {
  lastTapAt: number | null;
  lastSwipeAt: number | null;
}

export function newTapState(): TapState {
  return { lastTapAt: null, lastSwipeAt: null };
}

/** Decides what a tap does; updates the state (double-tap tracking). */
export function interpretTap(state: TapState, at: number, zone: Zone, s: TapSettings): TapAction {
  if (state.lastSwipeAt !== null && at - state.lastSwipeAt < TAP_AFTER_SWIPE_MS) return 'none';
  const isDouble = state.lastTapAt !== null && at - state.lastTapAt < DOUBLE_TAP_MS;
  // A double tap consumes both taps, so a third quick tap starts afresh.
  state.lastTapAt = isDouble ? null : at;
  if (s.swipeOnly) return isDouble ? 'toggle-bars' : 'none';
  if (s.hudReveal === 'double-tap') {
    if (isDouble) return 'toggle-bars';
    if (zone === 'centre') return 'none';
    return sideTapTurn(zone, s.mode, s.invert);
  }
  if (zone === 'centre') return 'toggle-bars';
  return sideTapTurn(zone, s.mode, s.invert);
}
