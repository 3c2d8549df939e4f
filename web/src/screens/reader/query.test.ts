import { describe, expect, it } from 'vitest';
import { bookmarkJump, readerPath, startIndex } from './query';

describe('startIndex', () => {
  it.each([
    [null, 10, 0],
    ['', 10, 0],
    ['3', 10, 3],
    ['-4', 10, 0],
    ['abc', 10, 0],
    ['2.7', 10, 2],
    ['25', 10, 9], // clamped to the last file
    ['5', 1, 0],
  ])('page=%j of %s files → %s', (raw, n, want) => {
    expect(startIndex(raw, n)).toBe(want);
  });
});

describe('bookmarkJump', () => {
  it.each([
    // rpage, rtotal, current total, jump
    ['7', '30', 30, { target: 7, approximate: false }],
    ['7', '30', 28, { target: 7, approximate: true }], // pagination changed since
    ['7', '', 28, { target: 7, approximate: false }],
    ['7', '0', 28, { target: 7, approximate: false }],
    ['40', '40', 28, { target: 28, approximate: true }], // clamped to the total
    ['0', '30', 30, null],
    [null, '30', 30, null],
    ['x', '30', 30, null],
  ])('rpage=%j rtotal=%j total %s', (rp, rt, total, want) => {
    expect(bookmarkJump(rp, rt, total)).toEqual(want);
  });
});

describe('readerPath', () => {
  it.each([
    [1, 2, undefined, '/reader/1/2'],
    [1, 2, { page: 3 }, '/reader/1/2?page=3'],
    [1, 2, { rpage: 7, rtotal: 30 }, '/reader/1/2?rpage=7&rtotal=30'],
  ])('%s %s %j', (m, c, p, want) => {
    expect(readerPath(m, c, p)).toBe(want);
  });
});
