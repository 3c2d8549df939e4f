// The arithmetic of a windowed grid of equal cells: how many columns fit,
// which rows touch the viewport, where a key press moves the focus. Pure, so
// that it can be checked without a browser.

/** Columns of at least `minColumn` pixels separated by `gap` pixels that fit in `width` (as CSS auto-fill does). */
export function columnsFor(width: number, minColumn: number, gap: number): number {
  if (!(width > 0) || !(minColumn > 0)) return 1;
  return Math.max(1, Math.floor((width + gap) / (minColumn + gap)));
}

export function rowCountFor(count: number, columns: number): number {
  return count > 0 ? Math.ceil(count / Math.max(1, columns)) : 0;
}

/** Total height of `rows` rows of `rowHeight` pixels with `rowGap` pixels between them. */
export function gridHeight(rows: number, rowHeight: number, rowGap: number): number {
  return rows > 0 ? rows * rowHeight + (rows - 1) * rowGap : 0;
}

export interface RowWindow {
  /** First row to render (inclusive). */
  first: number;
  /** Last row to render (inclusive); below `first` when there is none. */
  last: number;
}

/**
 * The rows to render: those that cross the viewport, plus `overscan` rows on
 * each side. `top` is the grid's top edge relative to the viewport's top (negative
 * once scrolled past), `stride` a row's height plus the gap below it.
 */
export function rowWindow(
  top: number,
  viewportHeight: number,
  stride: number,
  rows: number,
  overscan: number,
): RowWindow {
  if (rows <= 0 || !(stride > 0)) return { first: 0, last: -1 };
  const from = Math.floor(-top / stride);
  const to = Math.floor((viewportHeight - top) / stride);
  const first = Math.max(0, Math.min(rows - 1, from - overscan));
  const last = Math.min(rows - 1, Math.max(0, to + overscan));
  return last < first ? { first: 0, last: -1 } : { first, last };
}

export interface KeyMove {
  key: string;
  ctrl?: boolean;
}

/**
 * The index the focus goes to from `index` for a key of the layout-grid pattern
 * (arrows, Home/End in the row, Ctrl+Home/End to the ends, Page Up/Down by
 * `pageRows` rows), or null for a key the grid does not handle.
 */
export function moveIndex(
  index: number,
  move: KeyMove,
  columns: number,
  count: number,
  pageRows: number,
): number | null {
  if (count <= 0) return null;
  const cols = Math.max(1, columns);
  const at = Math.max(0, Math.min(count - 1, index));
  const rowStart = at - (at % cols);
  const clamp = (n: number) => Math.max(0, Math.min(count - 1, n));
  switch (move.key) {
    case 'ArrowRight':
      return clamp(at + 1);
    case 'ArrowLeft':
      return clamp(at - 1);
    case 'ArrowDown':
      // The last row may be short: going down from above its end lands on its last cell.
      return at + cols < count ? at + cols : rowStart + cols < count ? count - 1 : at;
    case 'ArrowUp':
      return at - cols >= 0 ? at - cols : at;
    case 'Home':
      return move.ctrl ? 0 : rowStart;
    case 'End':
      return move.ctrl ? count - 1 : Math.min(count - 1, rowStart + cols - 1);
    case 'PageDown': {
      const step = cols * Math.max(1, pageRows);
      return at + step < count ? at + step : lastRowCell(at, cols, count);
    }
    case 'PageUp': {
      const step = cols * Math.max(1, pageRows);
      return at - step >= 0 ? at - step : at % cols;
    }
    default:
      return null;
  }
}

/** The cell of the last row in `at`'s column, or the last cell when that row is too short. */
function lastRowCell(at: number, cols: number, count: number): number {
  const lastRow = rowCountFor(count, cols) - 1;
  return Math.min(count - 1, lastRow * cols + (at % cols));
}
