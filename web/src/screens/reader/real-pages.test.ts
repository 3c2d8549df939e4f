import { describe, expect, it } from 'vitest';
import {
  currentRealPage,
  effectiveAspect,
  isStacked,
  locateRealPage,
  realPageCounts,
  realPagesInFile,
  tallDisplayWidth,
  totalRealPages,
} from './real-pages';

describe('effectiveAspect', () => {
  it.each([
    [1.5, 1.5],
    [0, 1.52],
    [-1, 1.52],
    [undefined, 1.52],
    [2.1, 2.1],
  ])('series aspect %s gives %s', (a, want) => {
    expect(effectiveAspect(a as number | undefined)).toBe(want);
  });
});

describe('realPagesInFile', () => {
  it.each([
    // width, height, aspect, real pages
    [1000, 4600, 1.5, 3], // 4.6 / 1.5 = 3.07
    [1000, 2100, 1.5, 1], // ratio 2.1 is not tall
    [1000, 2200, 1.5, 1], // exactly tall: round(1.47) = 1
    [1000, 2200, 1, 2], // tall at 2.2 with aspect 1
    [1000, 4600, 1.52, 3], // never measured: 4.6 / 1.52 = 3.03
    [1000, 3800, 1.52, 3], // 2.5 rounds to 3
    [1000, 3700, 1.52, 2], // 2.43 rounds to 2
    [1000, 22000, 1.5, 15],
    [1000, 4600, 10, 1], // aspect larger than the file: never below 1
    [0, 4600, 1.5, 1], // unknown width
    [1000, 0, 1.5, 1], // unknown height
    [undefined, undefined, 1.5, 1],
  ])('%sx%s at aspect %s counts %s', (w, h, aspect, want) => {
    expect(realPagesInFile({ width: w, height: h }, aspect as number)).toBe(want);
  });
});

describe('stacked chapter arithmetic', () => {
  // files: plain, 3 stacked, plain, 2 stacked => 7 real pages
  const pages = [
    { width: 800, height: 1200 },
    { width: 1000, height: 4600 },
    { width: 800, height: 1200 },
    { width: 1000, height: 3000 },
  ];
  const counts = realPageCounts(pages, 1.5);

  it('counts real pages per file and in total', () => {
    expect(counts).toEqual([1, 3, 1, 2]);
    expect(totalRealPages(counts)).toBe(7);
    expect(isStacked(counts)).toBe(true);
  });

  it.each([
    [[1, 1, 1], false],
    [[1, 2], true],
    [[], false],
  ])('isStacked(%j) = %s', (c, want) => {
    expect(isStacked(c)).toBe(want);
  });

  it.each([
    // file, segment, screens per real page, real page
    [0, 0, 1, 1],
    [1, 0, 1, 2],
    [1, 1, 1, 3],
    [1, 2, 1, 4],
    [2, 0, 1, 5],
    [3, 1, 1, 7],
    [1, 3, 2, 3], // two screens per real page: segment 3 is the second real page
    [1, 5, 2, 4],
    [3, 0, 0, 6], // screens of 0 count as 1
  ])('file %s segment %s (%s screens/page) is real page %s', (file, seg, spr, want) => {
    expect(currentRealPage(counts, file, seg, spr)).toBe(want);
  });

  it.each([
    // real page, file, inner
    [1, 0, 0],
    [2, 1, 0],
    [4, 1, 2],
    [5, 2, 0],
    [6, 3, 0],
    [7, 3, 1],
    [0, 0, 0],
    [-3, 0, 0],
    [8, 3, 0], // beyond the end: the last file
  ])('real page %s lives in file %s at %s', (n, file, inner) => {
    expect(locateRealPage(counts, n)).toEqual({ file, inner });
  });

  it('locating then counting gives back the same real page for every page', () => {
    for (let n = 1; n <= 7; n++) {
      const { file, inner } = locateRealPage(counts, n);
      expect(currentRealPage(counts, file, inner, 1)).toBe(n);
    }
  });
});

describe('tallDisplayWidth', () => {
  it.each([
    // reading width, view width, view height, aspect, width
    [700, 1200, 800, 1.5, 533.3333333333334], // one real page fills the height
    [700, 400, 800, 1.5, 400], // the view is narrower
    [0, 1200, 800, 2, 400], // full width, reduced to fit the height
    [0, 0, 800, 1.5, Infinity], // nothing known: unlimited
    [700, 1200, 0, 1.5, 700], // view height unknown
  ])('rw %s view %sx%s aspect %s → %s', (rw, vw, vh, a, want) => {
    expect(tallDisplayWidth(rw, vw, vh, a)).toBe(want);
  });
});
