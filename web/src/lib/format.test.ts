import { describe, expect, it } from 'vitest';
import { frenchDate, guessDeviceName, statusLabel } from './format';
import { inactivityMinutes } from './inactivity';
import { historyTarget, latestPerSeries } from './history';
import type { HistoryEntry } from '../api/types';

describe('statusLabel', () => {
  it.each([
    ['ongoing', 'En cours'],
    ['completed', 'Terminé'],
    ['hiatus', 'En pause'],
    ['cancelled', 'Annulé'],
    ['unknown', 'Statut inconnu'],
    ['Publishing', 'Publishing'],
    ['', ''],
  ])('%s → %s', (s, want) => expect(statusLabel(s)).toBe(want));
});

describe('frenchDate', () => {
  it.each([
    ['2024-03-12T10:00:00.000Z', '12 mars 2024'],
    ['2023-12-01T12:00:00.000Z', '1 décembre 2023'],
    ['not a date', ''],
    ['', ''],
    [undefined, ''],
  ])('%s → %s', (s, want) => expect(frenchDate(s)).toBe(want));
});

describe('guessDeviceName', () => {
  it.each([
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'iPhone'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', 'iPad'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', 'Android'],
    ['Mozilla/5.0 (X11; Linux x86_64) Chrome/120', 'Navigateur'],
  ])('%s', (ua, want) => expect(guessDeviceName(ua)).toBe(want));
});

describe('inactivityMinutes', () => {
  it.each([
    [null, 30],
    ['', 30],
    ['0', 0],
    ['5', 5],
    ['-3', 30],
    ['abc', 30],
  ])('%s → %d', (stored, want) => expect(inactivityMinutes({ getItem: () => stored })).toBe(want));
});

describe('history', () => {
  const e = (manga_id: number, chapter_id: number, page_index: number, completed = false): HistoryEntry => ({
    manga_id,
    manga_title: `M${manga_id}`,
    chapter_id,
    chapter_key: String(chapter_id),
    page_index,
    scroll_ratio: 0,
    completed,
    updated_at: '',
  });

  it('keeps the newest entry of each series, in order, up to the limit', () => {
    const entries = [e(1, 12, 3), e(2, 5, 0), e(1, 11, 9), e(3, 1, 1), e(4, 1, 1)];
    expect(latestPerSeries(entries, 3).map((x) => [x.manga_id, x.chapter_id])).toEqual([
      [1, 12],
      [2, 5],
      [3, 1],
    ]);
  });

  it.each([
    [e(1, 12, 3), '/reader/1/12?page=3'],
    [e(1, 12, 0), '/reader/1/12?page=0'],
    [e(1, 12, 19, true), '/manga/1'],
  ])('%o leads to %s', (entry, want) => expect(historyTarget(entry)).toBe(want));
});
