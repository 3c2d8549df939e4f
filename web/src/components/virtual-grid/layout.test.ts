import { describe, expect, it } from 'vitest';
import { columnsFor, gridHeight, moveIndex, rowCountFor, rowWindow } from './layout';

describe('columnsFor', () => {
  it.each([
    // width, min column, gap, columns
    [360 - 32, 104, 11.2, 2], // 360 px phone: 3 × 104 + 2 gaps is 334.4 > 328
    [390 - 32, 104, 11.2, 3],
    [1200 - 64, 150, 16, 6],
    [104, 104, 11.2, 1],
    [50, 104, 11.2, 1], // narrower than one column still shows one
    [0, 104, 11.2, 1],
    [Number.NaN, 104, 11.2, 1],
    [500, 0, 10, 1],
  ])('%s px, min %s, gap %s → %s', (w, min, gap, want) => expect(columnsFor(w, min, gap)).toBe(want));
});

describe('rowCountFor and gridHeight', () => {
  it.each([
    [0, 3, 0, 0],
    [1, 3, 1, 200],
    [3, 3, 1, 200],
    [4, 3, 2, 410],
    [10000, 3, 3334, 3334 * 200 + 3333 * 10],
    [5, 0, 5, 5 * 200 + 4 * 10], // no columns measured yet counts as one
  ])('%s items in %s columns → %s rows, %s px', (count, cols, rows, height) => {
    expect(rowCountFor(count, cols)).toBe(rows);
    expect(gridHeight(rows, 200, 10)).toBe(height);
  });
});

describe('rowWindow', () => {
  // Rows of 200 px with a 10 px gap: stride 210; a viewport of 800 px.
  it.each([
    ['grid at the top of an unscrolled page', 100, 1000, 0, { first: 0, last: 3 }],
    ['grid below the viewport: its first row still, to be measured', 900, 1000, 0, { first: 0, last: 0 }],
    ['scrolled into the middle', -21000, 1000, 2, { first: 98, last: 105 }],
    ['scrolled to the end', -(3334 * 210 - 800), 3334, 2, { first: 3328, last: 3333 }],
    ['one short row', 50, 1, 2, { first: 0, last: 0 }],
    ['no rows', 0, 0, 2, { first: 0, last: -1 }],
    ['grid far above the viewport', -1e7, 10, 2, { first: 9, last: 9 }],
  ])('%s', (_name, top, rows, overscan, want) => expect(rowWindow(top, 800, 210, rows, overscan)).toEqual(want));

  it('renders nothing until rows have a height', () => {
    expect(rowWindow(0, 800, 0, 10, 2)).toEqual({ first: 0, last: -1 });
  });

  it('keeps the rendered rows bounded whatever the size of the grid', () => {
    for (const rows of [10, 1000, 100000]) {
      for (const top of [0, -5000, -rows * 105]) {
        const w = rowWindow(top, 800, 210, rows, 2);
        expect(w.last - w.first + 1).toBeLessThanOrEqual(Math.ceil(800 / 210) + 1 + 4);
      }
    }
  });
});

describe('moveIndex', () => {
  // 10 items in 3 columns:  0 1 2 / 3 4 5 / 6 7 8 / 9
  it.each([
    [4, 'ArrowRight', false, 5],
    [5, 'ArrowRight', false, 6], // wraps to the next row, as reading order does
    [9, 'ArrowRight', false, 9],
    [3, 'ArrowLeft', false, 2],
    [0, 'ArrowLeft', false, 0],
    [4, 'ArrowDown', false, 7],
    [7, 'ArrowDown', false, 9], // the short last row: its last card
    [9, 'ArrowDown', false, 9],
    [4, 'ArrowUp', false, 1],
    [1, 'ArrowUp', false, 1],
    [9, 'ArrowUp', false, 6],
    [5, 'Home', false, 3],
    [5, 'End', false, 5],
    [3, 'End', false, 5],
    [9, 'End', false, 9],
    [5, 'Home', true, 0],
    [1, 'End', true, 9],
    [1, 'PageDown', false, 7], // two rows per page
    [5, 'PageDown', false, 9], // past the end: the last row, same column or the last card
    [4, 'PageDown', false, 9],
    [9, 'PageDown', false, 9],
    [8, 'PageUp', false, 2],
    [4, 'PageUp', false, 1], // past the start: the first row, same column
    [4, 'Enter', false, null],
    [4, 'a', false, null],
  ])('from %s, %s (ctrl %s) → %s', (from, key, ctrl, want) =>
    expect(moveIndex(from, { key, ctrl }, 3, 10, 2)).toBe(want),
  );

  it('handles an empty grid and an index left past the end by a shorter list', () => {
    expect(moveIndex(0, { key: 'ArrowDown' }, 3, 0, 2)).toBeNull();
    expect(moveIndex(50, { key: 'ArrowLeft' }, 3, 10, 2)).toBe(8);
  });
});
