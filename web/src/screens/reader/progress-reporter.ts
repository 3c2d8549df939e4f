// Progress reports: debounced, tagged with this reader instance's session id
// and an increasing sequence so that the server can drop stale writes.

export const REPORT_DELAY_MS = 500;

export interface Position {
  manga_id: number;
  chapter_id: number;
  page_index: number;
  scroll_ratio: number;
}

export interface ProgressReport extends Position {
  completed: boolean;
  reader_session_id: string;
  client_sequence: number;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const browserTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class ProgressReporter {
  private sequence = 0;
  private timer: unknown = null;
  private scheduledSequence = 0;
  private finished = false;
  pending = false;

  constructor(
    readonly sessionId: string,
    /** current position, or null while there is nothing to report yet */
    private position: () => Position | null,
    private send: (r: ProgressReport) => void,
    private timers: Timers = browserTimers,
    private delay = REPORT_DELAY_MS,
  ) {}

  get finishedReported(): boolean {
    return this.finished;
  }

  get lastSequence(): number {
    return this.sequence;
  }

  /** Restarts the debounce timer; the report goes out with the sequence drawn now. */
  schedule(): void {
    this.sequence++;
    this.scheduledSequence = this.sequence;
    this.pending = true;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.emit(this.scheduledSequence, false);
    }, this.delay);
  }

  /** Sends at once, cancelling any scheduled report. */
  flush(completed = false): void {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    this.sequence++;
    this.emit(this.sequence, completed);
  }

  /** Flushes only when a report is waiting (leaving the reader). */
  flushPending(): void {
    if (this.pending) this.flush();
  }

  /** Stops the timer without sending (the instance is gone and already flushed). */
  dispose(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  private emit(seq: number, completed: boolean): void {
    this.pending = false;
    const pos = this.position();
    if (!pos) return;
    if (completed) this.finished = true;
    this.send({
      ...pos,
      completed: this.finished,
      reader_session_id: this.sessionId,
      client_sequence: seq,
    });
  }
}

export function newReaderSessionId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  // randomUUID needs a secure context; plain http on a LAN address is not one.
  const b = new Uint8Array(16);
  if (c && typeof c.getRandomValues === 'function') c.getRandomValues(b);
  else for (let i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
