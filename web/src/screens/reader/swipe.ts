// One-finger swipe tracking for the paged modes.

/** Movement before the axis of a gesture is decided. */
export const AXIS_LOCK_PX = 8;
/** Touches starting this close to a screen edge may trigger the browser's back gesture. */
export const EDGE_PX = 28;

export type Axis = 'none' | 'horizontal' | 'vertical';

export interface SwipeOptions {
  /** the page can be scrolled freely: swipes must be clearly horizontal and longer */
  freeScroll: boolean;
  viewWidth: number;
}

export function axisFactor(freeScroll: boolean): number {
  return freeScroll ? 2 : 1;
}

export function minSwipe(freeScroll: boolean): number {
  return freeScroll ? 60 : 40;
}

/** Offset of the page while dragging: follows the finger up to a third of the view, then at a quarter. */
export function dragOffset(dx: number, viewWidth: number): number {
  const limit = viewWidth / 3;
  const a = Math.abs(dx);
  const v = a <= limit ? a : limit + (a - limit) / 4;
  return dx < 0 ? -v : v;
}

export class SwipeTracker {
  private startX = 0;
  private startY = 0;
  private active = false;
  private nearEdge = false;
  axis: Axis = 'none';

  constructor(private opts: SwipeOptions) {}

  setOptions(opts: SwipeOptions): void {
    this.opts = opts;
  }

  get tracking(): boolean {
    return this.active;
  }

  start(x: number, y: number): void {
    this.active = true;
    this.startX = x;
    this.startY = y;
    this.axis = 'none';
    this.nearEdge = x <= EDGE_PX || x >= this.opts.viewWidth - EDGE_PX;
  }

  cancel(): void {
    this.active = false;
    this.axis = 'none';
  }

  /**
   * Follows the finger. Returns the drag offset to apply to the page (0 unless
   * the gesture is horizontal) and whether the browser's default action must be
   * suppressed (edge gestures).
   */
  move(x: number, y: number): { offset: number; preventDefault: boolean } {
    if (!this.active) return { offset: 0, preventDefault: false };
    const dx = x - this.startX;
    const dy = y - this.startY;
    const adx = Math.abs(dx);
    const ady = Math.abs(dy);
    const r = axisFactor(this.opts.freeScroll);
    if (this.axis === 'none' && Math.max(adx, ady) >= AXIS_LOCK_PX) {
      this.axis = adx > ady * r ? 'horizontal' : 'vertical';
    }
    const preventDefault = this.nearEdge && adx > AXIS_LOCK_PX && adx > ady;
    const offset = this.axis === 'horizontal' ? dragOffset(dx, this.opts.viewWidth) : 0;
    return { offset, preventDefault };
  }

  /** Ends the gesture; returns the horizontal distance when it is a page-turning swipe, else null. */
  end(x: number, y: number): number | null {
    if (!this.active) return null;
    this.active = false;
    const dx = x - this.startX;
    const dy = y - this.startY;
    const r = axisFactor(this.opts.freeScroll);
    this.axis = 'none';
    if (Math.abs(dx) >= minSwipe(this.opts.freeScroll) && Math.abs(dx) > Math.abs(dy) * r) return dx;
    return null;
  }
}
