import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ToastStore, toastLifetimeMs } from './toast-store';

describe('ToastStore', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('success and info leave after 4 seconds, errors stay until closed', () => {
    const store = new ToastStore();
    store.push('success', 'ok');
    store.push('info', 'note');
    const err = store.push('error', 'boom');
    vi.advanceTimersByTime(toastLifetimeMs - 1);
    expect(store.list().map((t) => t.text)).toEqual(['ok', 'note', 'boom']);
    vi.advanceTimersByTime(1);
    expect(store.list().map((t) => t.text)).toEqual(['boom']);
    vi.advanceTimersByTime(60_000);
    expect(store.list()).toHaveLength(1);
    store.dismiss(err);
    expect(store.list()).toHaveLength(0);
  });

  it('closing early cancels the timer and tells subscribers once per change', () => {
    const store = new ToastStore();
    const seen = vi.fn();
    store.subscribe(seen);
    const id = store.push('success', 'ok');
    store.dismiss(id);
    store.dismiss(id);
    vi.advanceTimersByTime(toastLifetimeMs);
    expect(seen).toHaveBeenCalledTimes(2);
  });
});
