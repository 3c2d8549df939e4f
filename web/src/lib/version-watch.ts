import { api } from '../api';
import type { UpdateStatus } from '../api/types';

/** Remembers the first server version seen; another one later means reload. */
export class VersionWatch {
  private first: string | null = null;
  private busy = false;

  constructor(
    private readonly fetchStatus: () => Promise<UpdateStatus>,
    private readonly reload: () => void,
    private readonly onDevChannel: (dev: boolean) => void,
  ) {}

  async check(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      this.observe(await this.fetchStatus());
    } catch {
      // Silent: the version watch never bothers the reader.
    } finally {
      this.busy = false;
    }
  }

  /** An answer read elsewhere (the settings' update panel) counts the same. */
  observe(s: UpdateStatus): void {
    this.onDevChannel(s.channel === 'dev');
    const v = s.current_version ?? '';
    if (v === '') return;
    if (this.first === null) this.first = v;
    else if (v !== this.first) this.reload();
  }
}

let devListener: (dev: boolean) => void = () => {};

/** The shell shows the development badge through this. */
export function onDevChannel(fn: (dev: boolean) => void): void {
  devListener = fn;
}

/** The page's one watch: a browser left open across an update loads the new web reader. */
export const versionWatch = new VersionWatch(
  () => api.updateStatus(),
  () => window.location.reload(),
  (dev) => devListener(dev),
);
