import { describe, expect, it } from 'vitest';
import {
  isFreeScroll,
  screensPerRealPage,
  segmentCount,
  segmentForRealPage,
  segmentLabel,
  segmentOffset,
} from './segments';

describe('screensPerRealPage', () => {
  it.each([
    // rendered height, real pages, view height, screens
    [2400, 3, 800, 1], // each real page exactly fills the view
    [2440, 3, 800, 1], // within the 2% tolerance
    [2500, 3, 800, 2], // 833 > 816 → two screens
    [1600, 1, 800, 2],
    [2500, 1, 800, 4], // ceil(3.125)
    [2400, 3, 0, 1], // view unknown
    [2400, 0, 800, 3], // zero real pages counts as one
  ])('%s px over %s real pages in %s px → %s', (h, n, vh, want) => {
    expect(screensPerRealPage(h, n, vh)).toBe(want);
  });
});

describe('segmentCount', () => {
  it.each([
    // rendered, real pages, view, free scroll, segments
    [2400, 3, 800, false, 3],
    [2500, 3, 800, false, 6],
    [1600, 1, 800, false, 2],
    [801, 1, 800, false, 1], // not taller than view + 1
    [802, 1, 800, false, 1], // taller than the view, but within the 2% tolerance
    [1000, 1, 800, false, 2],
    [2400, 3, 800, true, 1], // scrolls freely
    [2400, 3, 0, false, 1], // view height unknown
    [600, 1, 800, false, 1],
  ])('%s px / %s pages / view %s / free %s → %s', (h, n, vh, free, want) => {
    expect(segmentCount({ renderedHeight: h, realPages: n, viewHeight: vh, freeScroll: free })).toBe(want);
  });
});

describe('segmentOffset', () => {
  it.each([
    // segment, rendered, view, segments, offset
    [0, 2400, 800, 3, 0],
    [1, 2400, 800, 3, 800],
    [2, 2400, 800, 3, 1600],
    [1, 2500, 800, 6, 340],
    [5, 2500, 800, 6, 1700], // the last segment shows the bottom edge
    [0, 800, 800, 1, 0],
    [9, 2400, 800, 3, 1600], // beyond the last: the last
  ])('segment %s of %s px in %s px (%s segments) moves up %s', (s, h, vh, n, want) => {
    expect(segmentOffset(s, h, vh, n)).toBe(want);
  });
});

describe('segmentForRealPage and labels', () => {
  it.each([
    [0, 1, 3, 0],
    [2, 1, 3, 2],
    [1, 2, 6, 2],
    [2, 2, 6, 4],
    [5, 1, 3, 2], // capped at the last segment
  ])('real page %s with %s screens each of %s segments starts at %s', (r, spr, n, want) => {
    expect(segmentForRealPage(r, spr, n)).toBe(want);
  });

  it.each([
    [0, 1, ''],
    [0, 2, '· partie 1/2'],
    [3, 2, '· partie 2/2'],
    [4, 3, '· partie 2/3'],
  ])('segment %s with %s screens → %j', (s, spr, want) => {
    expect(segmentLabel(s, spr)).toBe(want);
  });

  it.each([
    ['original', 1, true],
    ['zoom', 1.5, true],
    ['zoom', 1, false],
    ['width', 2, false],
    ['height', 1, false],
  ])('fit %s zoom %s scrolls freely: %s', (fit, z, want) => {
    expect(isFreeScroll(fit as string, z as number)).toBe(want);
  });
});
