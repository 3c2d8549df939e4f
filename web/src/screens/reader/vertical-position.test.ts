import { describe, expect, it } from 'vitest';
import { currentVerticalPosition, shouldReport } from './vertical-position';
import { counterText, imageFilter, verticalImageStyle } from './display';

describe('currentVerticalPosition', () => {
  it.each([
    [
      'top of the first page',
      [
        { top: 0, height: 1000 },
        { top: 1008, height: 1000 },
      ],
      { index: 0, ratio: 0 },
    ],
    [
      'a quarter into the first page',
      [
        { top: -250, height: 1000 },
        { top: 758, height: 1000 },
      ],
      { index: 0, ratio: 0.25 },
    ],
    [
      'second page at the edge (1 px slack)',
      [
        { top: -1008, height: 1000 },
        { top: 1, height: 1000 },
      ],
      { index: 1, ratio: 0 },
    ],
    [
      'in the gap between pages: the next one below is not yet current',
      [
        { top: -1004, height: 1000 },
        { top: 4, height: 1000 },
      ],
      null,
    ],
    [
      'page whose bottom is at the edge is not current',
      [
        { top: -999, height: 1000 },
        { top: 9, height: 1000 },
      ],
      null,
    ],
  ])('%s', (_n, boxes, want) => {
    expect(currentVerticalPosition(boxes)).toEqual(want);
  });

  it.each([
    [null, { index: 0, ratio: 0 }, true],
    [{ index: 0, ratio: 0.1 }, { index: 0, ratio: 0.115 }, false],
    [{ index: 0, ratio: 0.1 }, { index: 0, ratio: 0.12 }, true],
    [{ index: 0, ratio: 0.5 }, { index: 0, ratio: 0.48 }, true],
    [{ index: 0, ratio: 0.9 }, { index: 1, ratio: 0.9 }, true],
  ])('from %j to %j reports: %s', (a, b, want) => {
    expect(shouldReport(a, b)).toBe(want);
  });
});

describe('display', () => {
  it.each([
    [1, 1, 'none', 'none'],
    [0.8, 1, 'none', 'brightness(0.8)'],
    [1, 1.2, 'sepia', 'contrast(1.2) sepia(0.5)'],
    [0.9, 1.1, 'warm', 'brightness(0.9) contrast(1.1) sepia(0.25) saturate(1.15)'],
  ])('brightness %s contrast %s filter %s → %s', (b, c, f, want) => {
    expect(imageFilter({ brightness: b, contrast: c, color_filter: f as any })).toBe(want);
  });

  it.each([
    [{ stackedPaged: true, currentReal: 4, totalReal: 12, index: 1, second: -1, files: 5 }, '4 / 12'],
    [{ stackedPaged: false, currentReal: 4, totalReal: 12, index: 1, second: -1, files: 5 }, '2 / 5'],
    [{ stackedPaged: false, currentReal: 1, totalReal: 5, index: 1, second: 2, files: 5 }, '2-3 / 5'],
  ])('counter %j → %s', (c, want) => {
    expect(counterText(c)).toBe(want);
  });

  it.each([
    ['width', 1, 700, 0, '700px'],
    ['zoom', 1.5, 700, 0, '1050px'],
    ['width', 1, 0, 0, '900px'],
    ['zoom', 2, 0, 0, '1800px'],
  ])('vertical %s zoom %s width %s → max %s', (fit, z, rw, nat, want) => {
    expect(verticalImageStyle(fit, z, rw, nat).maxWidth).toBe(want);
  });
});
