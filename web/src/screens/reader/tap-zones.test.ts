import { describe, expect, it } from 'vitest';
import { interpretTap, newTapState, sideTapTurn, swipeTurn, zoneAt, type TapSettings } from './tap-zones';
import { SwipeTracker, dragOffset } from './swipe';

describe('zones', () => {
  it.each([
    [0, 'left'],
    [99, 'left'],
    [100, 'centre'],
    [199, 'centre'],
    [200, 'right'],
    [299, 'right'],
  ])('x=%s of 300 is %s', (x, want) => {
    expect(zoneAt(x, 300)).toBe(want);
  });
});

describe('direction of side taps and swipes', () => {
  it.each([
    // zone, mode, inverted, turn
    ['right', 'ltr', false, 'next'],
    ['left', 'ltr', false, 'prev'],
    ['right', 'rtl', false, 'prev'], // manga: the right zone goes back
    ['left', 'rtl', false, 'next'],
    ['right', 'rtl', true, 'next'], // inverted zones undo the manga reversal
    ['left', 'rtl', true, 'prev'],
    ['right', 'ltr', true, 'prev'],
    ['left', 'ltr', true, 'next'],
  ])('tap %s in %s (inverted %s) → %s', (zone, mode, inv, want) => {
    expect(sideTapTurn(zone as 'left' | 'right', mode as 'ltr' | 'rtl', inv as boolean)).toBe(want);
  });

  it.each([
    // finger dx, mode, inverted, turn
    [-100, 'ltr', false, 'next'],
    [100, 'ltr', false, 'prev'],
    [-100, 'rtl', false, 'prev'],
    [100, 'rtl', false, 'next'],
    [100, 'rtl', true, 'prev'],
    [-100, 'ltr', true, 'prev'],
  ])('swipe dx %s in %s (inverted %s) → %s', (dx, mode, inv, want) => {
    expect(swipeTurn(dx as number, mode as 'ltr' | 'rtl', inv as boolean)).toBe(want);
  });
});

describe('interpretTap', () => {
  const base: TapSettings = { mode: 'ltr', invert: false, swipeOnly: false, hudReveal: 'tap' };
  type Step = [at: number, zone: 'left' | 'centre' | 'right', want: string];
  const cases: [string, TapSettings, Step[], number | null][] = [
    [
      'tap reveal: centre toggles, sides turn',
      base,
      [
        [0, 'centre', 'toggle-bars'],
        [1000, 'right', 'next'],
        [2000, 'left', 'prev'],
      ],
      null,
    ],
    [
      'tap reveal: quick side taps each turn',
      base,
      [
        [0, 'right', 'next'],
        [100, 'right', 'next'],
      ],
      null,
    ],
    [
      'manga direction',
      { ...base, mode: 'rtl' },
      [
        [0, 'right', 'prev'],
        [1000, 'left', 'next'],
      ],
      null,
    ],
    [
      'double-tap reveal: single centre tap does nothing',
      { ...base, hudReveal: 'double-tap' },
      [
        [0, 'centre', 'none'],
        [200, 'centre', 'toggle-bars'],
      ],
      null,
    ],
    [
      'double-tap reveal: side taps turn',
      { ...base, hudReveal: 'double-tap' },
      [
        [0, 'right', 'next'],
        [1000, 'left', 'prev'],
      ],
      null,
    ],
    [
      'double-tap reveal: taps 300 ms apart are two taps',
      { ...base, hudReveal: 'double-tap' },
      [
        [0, 'centre', 'none'],
        [300, 'centre', 'none'],
      ],
      null,
    ],
    [
      'double-tap reveal: a third quick tap starts afresh',
      { ...base, hudReveal: 'double-tap' },
      [
        [0, 'centre', 'none'],
        [100, 'centre', 'toggle-bars'],
        [200, 'centre', 'none'],
      ],
      null,
    ],
    [
      'swipe only: taps do nothing, double tap toggles',
      { ...base, swipeOnly: true },
      [
        [0, 'right', 'none'],
        [150, 'right', 'toggle-bars'],
        [1000, 'left', 'none'],
      ],
      null,
    ],
    [
      'a tap right after a swipe is ignored',
      base,
      [
        [1349, 'right', 'none'],
        [1350, 'right', 'next'],
      ],
      1000,
    ],
  ];
  it.each(cases)('%s', (_name, settings, steps, swipeAt) => {
    const st = newTapState();
    st.lastSwipeAt = swipeAt;
    for (const [at, zone, want] of steps) expect([at, interpretTap(st, at, zone, settings)]).toEqual([at, want]);
  });
});

describe('SwipeTracker', () => {
  type Case = [name: string, free: boolean, path: [number, number][], want: number | null];
  const cases: Case[] = [
    [
      'short move is no swipe',
      false,
      [
        [200, 300],
        [170, 300],
      ],
      null,
    ],
    [
      '40 px to the left turns',
      false,
      [
        [200, 300],
        [180, 302],
        [160, 305],
      ],
      -40,
    ],
    [
      'to the right',
      false,
      [
        [100, 300],
        [200, 320],
      ],
      100,
    ],
    [
      'mostly vertical',
      false,
      [
        [200, 300],
        [150, 360],
      ],
      null,
    ],
    [
      'not free: 50 px turns',
      false,
      [
        [200, 300],
        [150, 300],
      ],
      -50,
    ],
    [
      'free scroll: 50 px is not enough',
      true,
      [
        [200, 300],
        [150, 300],
      ],
      null,
    ],
    [
      'free scroll: diagonal needs twice the vertical',
      true,
      [
        [200, 300],
        [120, 350],
      ],
      null,
    ],
    [
      'free scroll: clear horizontal 80 px',
      true,
      [
        [200, 300],
        [120, 330],
      ],
      -80,
    ],
  ];
  it.each(cases)('%s', (_n, free, path, want) => {
    const t = new SwipeTracker({ freeScroll: free, viewWidth: 600 });
    const [first, ...rest] = path;
    t.start(first[0], first[1]);
    for (const [x, y] of rest.slice(0, -1)) t.move(x, y);
    const [lx, ly] = rest[rest.length - 1];
    t.move(lx, ly);
    expect(t.end(lx, ly)).toBe(want);
  });

  it('locks the axis after 8 px and only drags horizontally', () => {
    const t = new SwipeTracker({ freeScroll: false, viewWidth: 600 });
    t.start(300, 300);
    expect(t.move(305, 300)).toEqual({ offset: 0, preventDefault: false });
    expect(t.axis).toBe('none');
    expect(t.move(280, 303).offset).toBe(-20);
    expect(t.axis).toBe('horizontal');
    const v = new SwipeTracker({ freeScroll: false, viewWidth: 600 });
    v.start(300, 300);
    expect(v.move(303, 330).offset).toBe(0);
    expect(v.axis).toBe('vertical');
  });

  it.each([
    // start x, move to, prevented
    [10, 30, true], // from the left edge, sideways
    [590, 570, true], // from the right edge
    [10, 15, false], // not yet 8 px
    [200, 240, false], // not near an edge
  ])('edge gesture from x=%s to %s prevented: %s', (x0, x1, want) => {
    const t = new SwipeTracker({ freeScroll: false, viewWidth: 600 });
    t.start(x0, 300);
    expect(t.move(x1, 302).preventDefault).toBe(want);
  });

  it.each([
    [0, 600, 0],
    [150, 600, 150],
    [200, 600, 200],
    [-280, 600, -220], // 200 + 80/4
    [400, 600, 250],
  ])('drag %s in %s px follows to %s', (dx, w, want) => {
    expect(dragOffset(dx, w)).toBe(want);
  });
});
