import { describe, expect, it } from 'vitest';
import {
  ProgressReporter,
  newReaderSessionId,
  type Position,
  type ProgressReport,
  type Timers,
} from './progress-reporter';

// Manual clock: timers fire only when advance() passes their time.
class FakeTimers implements Timers {
  now = 0;
  private next = 1;
  private queue = new Map<number, { at: number; fn: () => void }>();
  set(fn: () => void, ms: number) {
    const id = this.next++;
    this.queue.set(id, { at: this.now + ms, fn });
    return id;
  }
  clear(h: unknown) {
    this.queue.delete(h as number);
  }
  advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.queue.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.queue.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
    }
    this.now = end;
  }
}

type Op = ['schedule'] | ['flush'] | ['complete'] | ['flushPending'] | ['wait', number] | ['page', number];

function run(ops: Op[]) {
  const timers = new FakeTimers();
  const sent: Pick<ProgressReport, 'page_index' | 'client_sequence' | 'completed'>[] = [];
  let page = 0;
  const pos = (): Position => ({ manga_id: 1, chapter_id: 2, page_index: page, scroll_ratio: 0 });
  const r = new ProgressReporter(
    'sess',
    pos,
    (x) => sent.push({ page_index: x.page_index, client_sequence: x.client_sequence, completed: x.completed }),
    timers,
  );
  for (const op of ops) {
    if (op[0] === 'schedule') r.schedule();
    else if (op[0] === 'flush') r.flush();
    else if (op[0] === 'complete') r.flush(true);
    else if (op[0] === 'flushPending') r.flushPending();
    else if (op[0] === 'wait') timers.advance(op[1]);
    else page = op[1];
  }
  return sent;
}

describe('ProgressReporter', () => {
  const cases: [string, Op[], ReturnType<typeof run>][] = [
    ['nothing is sent before the delay', [['schedule'], ['wait', 499]], []],
    [
      'one report after 500 ms',
      [['page', 3], ['schedule'], ['wait', 500]],
      [{ page_index: 3, client_sequence: 1, completed: false }],
    ],
    [
      'two reports within 500 ms send one, with the later sequence',
      [['page', 1], ['schedule'], ['wait', 300], ['page', 2], ['schedule'], ['wait', 499], ['wait', 1]],
      [{ page_index: 2, client_sequence: 2, completed: false }],
    ],
    [
      'reports 500 ms apart are both sent',
      [['page', 1], ['schedule'], ['wait', 500], ['page', 2], ['schedule'], ['wait', 500]],
      [
        { page_index: 1, client_sequence: 1, completed: false },
        { page_index: 2, client_sequence: 2, completed: false },
      ],
    ],
    [
      'a flush cancels the timer and sends at once with a new sequence',
      [['page', 4], ['schedule'], ['flush'], ['wait', 1000]],
      [{ page_index: 4, client_sequence: 2, completed: false }],
    ],
    ['flushPending does nothing without a pending report', [['flushPending'], ['wait', 1000]], []],
    [
      'flushPending sends a pending one',
      [['schedule'], ['flushPending']],
      [{ page_index: 0, client_sequence: 2, completed: false }],
    ],
    [
      'once completed, every later report says completed',
      [['page', 9], ['complete'], ['page', 3], ['schedule'], ['wait', 500]],
      [
        { page_index: 9, client_sequence: 1, completed: true },
        { page_index: 3, client_sequence: 2, completed: true },
      ],
    ],
    [
      'sequences keep increasing across schedules and flushes',
      [['schedule'], ['schedule'], ['wait', 500], ['flush'], ['schedule'], ['wait', 500]],
      [
        { page_index: 0, client_sequence: 2, completed: false },
        { page_index: 0, client_sequence: 3, completed: false },
        { page_index: 0, client_sequence: 4, completed: false },
      ],
    ],
  ];
  it.each(cases)('%s', (_n, ops, want) => {
    expect(run(ops)).toEqual(want);
  });

  it('sends nothing while the position is unknown', () => {
    const sent: ProgressReport[] = [];
    const r = new ProgressReporter(
      's',
      () => null,
      (x) => sent.push(x),
      new FakeTimers(),
    );
    r.flush(true);
    expect(sent).toEqual([]);
    expect(r.finishedReported).toBe(false);
  });

  it('tags reports with the session id', () => {
    const sent: ProgressReport[] = [];
    const id = newReaderSessionId();
    const r = new ProgressReporter(
      id,
      () => ({ manga_id: 5, chapter_id: 6, page_index: 1, scroll_ratio: 0.25 }),
      (x) => sent.push(x),
      new FakeTimers(),
    );
    r.flush();
    expect(sent).toEqual([
      {
        manga_id: 5,
        chapter_id: 6,
        page_index: 1,
        scroll_ratio: 0.25,
        completed: false,
        reader_session_id: id,
        client_sequence: 1,
      },
    ]);
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newReaderSessionId()).not.toBe(id);
  });
});
