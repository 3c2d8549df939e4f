import { describe, expect, it } from 'vitest';
import { bookmarkJump, positionQuery, readerPath, startIndex } from './query';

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

describe('positionQuery', () => {
  const real = (page: number, total: number) => ({ page, total });
  it.each([
    { name: 'first file, no parameter: left as it is', search: '', page: 0, real: null, want: null },
    { name: 'first file named: left as it is', search: '?page=0', page: 0, real: null, want: null },
    { name: 'a later file is written', search: '', page: 2, real: null, want: 'page=2' },
    {
      name: 'a page beyond the end already opens at the last file',
      search: '?page=40',
      page: 9,
      real: null,
      want: null,
    },
    { name: 'a new page replaces the old', search: '?page=2', page: 3, real: null, want: 'page=3' },
    { name: 'other parameters are kept', search: '?x=1&page=2', page: 0, real: null, want: 'x=1&page=0' },
    {
      name: 'a bookmark jump gives way to the page once shown',
      search: '?rpage=4&rtotal=10',
      page: 3,
      real: null,
      want: 'page=3',
    },
    {
      name: 'a real page is written with its total',
      search: '',
      page: 1,
      real: real(7, 12),
      want: 'page=1&rpage=7&rtotal=12',
    },
    {
      name: 'the same real page: nothing to do',
      search: '?page=1&rpage=7&rtotal=12',
      page: 1,
      real: real(7, 12),
      want: null,
    },
    {
      name: 'the next part of the same file',
      search: '?page=1&rpage=7&rtotal=12',
      page: 1,
      real: real(8, 12),
      want: 'page=1&rpage=8&rtotal=12',
    },
  ])('$name', ({ search, page, real, want }) => {
    expect(positionQuery(search, { page, real, fileCount: 10 })).toBe(want);
  });
});
