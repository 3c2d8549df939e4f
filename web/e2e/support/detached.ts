// A server that the restore helper started again: not a child of the test,
// so it is found through the data folder's lock file and stopped by its pid.
import { readdirSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';

/** The process holding `<dataDir>/korvel.lock` open (the running server), or null. */
export function lockHolder(dataDir: string): number | null {
  const lock = join(dataDir, 'korvel.lock');
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let fds: string[];
    try {
      fds = readdirSync(`/proc/${name}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        if (readlinkSync(`/proc/${name}/fd/${fd}`) === lock) return Number(name);
      } catch {
        // closed meanwhile
      }
    }
  }
  return null;
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/** SIGTERM, then SIGKILL after the limit; resolves once the process is gone. */
export async function stopPid(pid: number, limitMs = 15_000): Promise<void> {
  if (!alive(pid)) return;
  process.kill(pid, 'SIGTERM');
  const deadline = Date.now() + limitMs;
  while (alive(pid) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  if (alive(pid)) process.kill(pid, 'SIGKILL');
  while (alive(pid)) await new Promise((r) => setTimeout(r, 50));
}
