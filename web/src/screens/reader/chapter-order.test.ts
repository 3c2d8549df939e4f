import { describe, expect, it } from 'vitest';
import { adjacentChapter, sortChapters, type ChapterLike } from './chapter-order';

const ch = (id: number, key: string, n?: number): ChapterLike => ({ id, chapter_key: key, chapter_number: n });

describe('chapter order', () => {
  it.each([
    ['numbers, not text', [ch(1, '10', 10), ch(2, '2', 2), ch(3, '1', 1)], [3, 2, 1]],
    ['decimals between', [ch(1, '2', 2), ch(2, '1.5', 1.5), ch(3, '1', 1)], [3, 2, 1]],
    ['unnumbered last, by key', [ch(1, 'Extra B'), ch(2, '3', 3), ch(3, 'Extra A')], [2, 3, 1]],
    ['equal numbers by key', [ch(1, '5b', 5), ch(2, '5a', 5)], [2, 1]],
    ['zero is a number', [ch(1, 'Oneshot'), ch(2, '0', 0)], [2, 1]],
  ])('%s', (_n, input, want) => {
    expect(sortChapters(input).map((c) => c.id)).toEqual(want);
  });

  it.each([
    [2, 1, 3],
    [3, 1, null],
    [1, -1, null],
    [2, -1, 1],
    [99, 1, null],
  ])('neighbour of %s in direction %s is %s', (id, step, want) => {
    const sorted = sortChapters([ch(1, '1', 1), ch(2, '2', 2), ch(3, '3', 3)]);
    expect(adjacentChapter(sorted, id, step as 1 | -1)?.id ?? null).toBe(want);
  });
});
