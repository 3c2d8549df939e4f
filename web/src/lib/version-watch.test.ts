import { describe, expect, it, vi } from 'vitest';
import type { UpdateStatus } from '../api/types';
import { VersionWatch } from './version-watch';

function watchOver(answers: (UpdateStatus | Error)[]) {
  const reload = vi.fn();
  const dev = vi.fn();
  let i = 0;
  const fetch = async () => {
    const a = answers[Math.min(i++, answers.length - 1)];
    if (a instanceof Error) throw a;
    return a;
  };
  return { watch: new VersionWatch(fetch, reload, dev), reload, dev };
}

describe('VersionWatch', () => {
  it.each([
    { name: 'same version never reloads', versions: ['1.0.0', '1.0.0', '1.0.0'], reloads: 0 },
    { name: 'a new version reloads', versions: ['1.0.0', '1.0.1'], reloads: 1 },
    { name: 'an empty version is ignored', versions: ['1.0.0', '', '1.0.0'], reloads: 0 },
    { name: 'the first non-empty version is the reference', versions: ['', '2.0.0', '2.0.0'], reloads: 0 },
  ])('$name', async ({ versions, reloads }) => {
    const { watch, reload } = watchOver(versions.map((v) => ({ current_version: v, channel: 'stable' })));
    for (let n = 0; n < versions.length; n++) await watch.check();
    expect(reload).toHaveBeenCalledTimes(reloads);
  });

  it('failures are silent and the dev channel turns the badge on', async () => {
    const { watch, reload, dev } = watchOver([new Error('down'), { current_version: '1', channel: 'dev' }]);
    await watch.check();
    await watch.check();
    expect(reload).not.toHaveBeenCalled();
    expect(dev).toHaveBeenLastCalledWith(true);
  });

  it('runs one request at a time', async () => {
    let calls = 0;
    let release!: () => void;
    const watch = new VersionWatch(
      () => {
        calls++;
        return new Promise((r) => (release = () => r({ current_version: '1' })));
      },
      () => {},
      () => {},
    );
    const first = watch.check();
    await watch.check();
    release();
    await first;
    expect(calls).toBe(1);
  });
});
