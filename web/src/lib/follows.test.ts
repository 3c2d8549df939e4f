import { describe, expect, it } from 'vitest';
import type { ChapterItem, Follow, RemoteChapter } from '../api';
import { newChaptersLabel, proposedResume, sortRemoteChapters, withNews } from './follows';

const remote = (id: string, n?: number): RemoteChapter => ({ remote_id: id, name: `Ch ${id}`, chapter_number: n });
const local = (key: string) => ({ id: 1, chapter_key: key }) as unknown as ChapterItem;

describe('follows', () => {
  it.each([
    [0, '0 nouveaux chapitres'],
    [1, '1 nouveau chapitre'],
    [3, '3 nouveaux chapitres'],
  ])('label of %i', (n, want) => expect(newChaptersLabel(n)).toBe(want));

  it('keeps only follows with news, in the given order', () => {
    const f = (id: number, pending: number) => ({ manga_id: id, pending_count: pending }) as Follow;
    expect(withNews([f(1, 3), f(2, 0), f(3, 1)]).map((x) => x.manga_id)).toEqual([1, 3]);
  });

  it('sorts by number, none counting as 0, ties in source order', () => {
    const sorted = sortRemoteChapters([remote('c', 3), remote('x'), remote('a', 1), remote('b', 1), remote('y', 0)]);
    expect(sorted.map((c) => c.remote_id)).toEqual(['x', 'y', 'a', 'b', 'c']);
  });

  it.each([
    ['past the highest local chapter', ['1', '2', '10'], [remote('a', 9), remote('b', 11), remote('c', 12)], 'b'],
    ['local keys that are not numbers count as 0', ['Extra'], [remote('a', 1), remote('b', 2)], 'a'],
    ['nothing past it: the first', ['50'], [remote('a', 1), remote('b', 2)], 'a'],
    ['an empty library', [], [remote('b', 2), remote('a', 1)], 'a'],
  ])('resume point: %s', (_name, keys, chapters, want) => {
    expect(proposedResume(keys.map(local), chapters)?.remote_id).toBe(want);
  });

  it('no remote chapters: no resume point', () => expect(proposedResume([local('1')], [])).toBeNull());
});
