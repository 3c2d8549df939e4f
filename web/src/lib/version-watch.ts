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
      const s = await this.fetchStatus();
      this.onDevChannel(s.channel === 'dev');
      const v = s.current_version ?? '';
      if (v === '') return;
      if (this.first === null) this.first = v;
      else if (v !== this.first) this.reload();
    } catch {
      // Silent: the version watch never bothers the reader.
    } finally {
      this.busy = false;
    }
  }
}
