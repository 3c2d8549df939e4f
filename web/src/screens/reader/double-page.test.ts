import { describe, expect, it } from 'vitest';
import { doublePageActive, lastShownFile, pairSecond, pairStart, shownFiles } from './double-page';

describe('pairStart', () => {
  it.each([
    // file, offset, pair start
    [0, false, 0],
    [1, false, 0],
    [2, false, 2],
    [3, false, 2],
    [0, true, 0], // the first file stands alone
    [1, true, 1],
    [2, true, 1], // opening at file 2 shows files 1 and 2
    [3, true, 3],
    [4, true, 3],
  ])('file %s offset %s → %s', (e, off, want) => {
    expect(pairStart(e, off)).toBe(want);
  });
});

describe('pairs on screen', () => {
  it.each([
    // current, files, double, offset, shown
    [0, 5, false, false, [0]],
    [3, 5, false, true, [3]],
    [0, 5, true, false, [0, 1]],
    [3, 5, true, false, [2, 3]],
    [4, 5, true, false, [4]], // odd count: the last file alone
    [0, 5, true, true, [0]],
    [2, 5, true, true, [1, 2]],
    [4, 5, true, true, [3, 4]],
    [4, 6, true, true, [3, 4]],
    [5, 6, true, true, [5]],
    [0, 1, true, false, [0]],
    [0, 0, true, false, []],
  ])('current %s of %s files (double %s, offset %s) shows %j', (cur, n, dbl, off, want) => {
    expect(shownFiles(cur, n, dbl, off)).toEqual(want);
  });

  it.each([
    [0, 5, true, false, 1],
    [4, 5, true, false, 4],
    [0, 5, true, true, 0],
    [2, 4, false, false, 2],
  ])('last shown file for current %s of %s (double %s, offset %s) is %s', (cur, n, dbl, off, want) => {
    expect(lastShownFile(cur, n, dbl, off)).toBe(want);
  });

  it('never pairs the lone first file', () => {
    expect(pairSecond(0, 10, true)).toBe(-1);
    expect(pairSecond(0, 10, false)).toBe(1);
  });
});

describe('doublePageActive', () => {
  const phone = { setting: false, landscapeSwitch: true, landscape: true, coarsePointer: true, viewHeight: 400 };
  it.each([
    ['setting on', { ...phone, setting: true, landscapeSwitch: false, landscape: false }, true],
    ['phone in landscape with the switch', phone, true],
    ['switch off', { ...phone, landscapeSwitch: false }, false],
    ['portrait', { ...phone, landscape: false }, false],
    ['fine pointer (desktop)', { ...phone, coarsePointer: false }, false],
    ['tablet (tall view)', { ...phone, viewHeight: 800 }, false],
    ['view exactly 560 high', { ...phone, viewHeight: 560 }, true],
  ])('%s', (_n, c, want) => {
    expect(doublePageActive(c)).toBe(want);
  });
});
