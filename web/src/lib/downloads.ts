// Pure rules of the download views: the queue's groups and their order, a
// job's progress, the storage guard's texts, what a source's chapter is to
// the download queue, and how a burst of change events becomes few reads.
import type { DownloadJob, RemoteChapter, StorageStatus } from '../api/types';

export type GroupName = 'running' | 'queued' | 'failed' | 'cancelled' | 'completed';

export interface JobGroup {
  name: GroupName;
  title: string;
  jobs: DownloadJob[];
}

const groupTitles: Record<GroupName, string> = {
  running: 'En cours',
  queued: 'En attente',
  failed: 'Échecs',
  cancelled: 'Annulés',
  completed: 'Terminés',
};

const groupOrder: GroupName[] = ['running', 'queued', 'failed', 'cancelled', 'completed'];

const byIdAsc = (a: DownloadJob, b: DownloadJob) => a.id - b.id;
const byIdDesc = (a: DownloadJob, b: DownloadJob) => b.id - a.id;

/**
 * The non-empty groups in screen order. Waiting and running jobs read in
 * queue order (oldest first, as the workers take them); finished ones newest
 * first. A status this screen does not know joins the failures so it is seen.
 */
export function groupJobs(jobs: readonly DownloadJob[]): JobGroup[] {
  const buckets = new Map<GroupName, DownloadJob[]>(groupOrder.map((g) => [g, []]));
  for (const j of jobs) {
    const name = (groupOrder as string[]).includes(j.status) ? (j.status as GroupName) : 'failed';
    buckets.get(name)!.push(j);
  }
  return groupOrder
    .map((name) => {
      const list = buckets.get(name)!;
      list.sort(name === 'running' || name === 'queued' ? byIdAsc : byIdDesc);
      return { name, title: groupTitles[name], jobs: list };
    })
    .filter((g) => g.jobs.length > 0);
}

export function hasHistory(jobs: readonly DownloadJob[]): boolean {
  return jobs.some((j) => j.status === 'completed' || j.status === 'failed' || j.status === 'cancelled');
}

export function isActive(j: Pick<DownloadJob, 'status'>): boolean {
  return j.status === 'queued' || j.status === 'running';
}

export interface JobProgress {
  /** 0 to 100, whole numbers. */
  percent: number;
  /** "3 / 12 pages", or '' while the page count is not known. */
  text: string;
}

export function jobProgress(j: DownloadJob): JobProgress {
  if (j.status === 'completed') {
    const n = Math.max(j.progress_total, j.progress_current);
    return { percent: 100, text: n > 0 ? `${n} page${n > 1 ? 's' : ''}` : '' };
  }
  if (j.progress_total <= 0) return { percent: 0, text: '' };
  const done = Math.min(Math.max(j.progress_current, 0), j.progress_total);
  return {
    percent: Math.floor((done * 100) / j.progress_total),
    text: `${done} / ${j.progress_total} page${j.progress_total > 1 ? 's' : ''}`,
  };
}

/** What a job is doing, in a few words. */
export function jobStateText(j: DownloadJob, held: boolean): string {
  switch (j.status) {
    case 'queued':
      return held ? 'En pause : espace disque insuffisant' : 'En attente';
    case 'running':
      return j.progress_total > 0 ? 'Téléchargement' : 'Préparation';
    case 'completed':
      return 'Terminé';
    case 'cancelled':
      return 'Annulé';
    case 'failed':
      return 'Échec';
    default:
      return j.status;
  }
}

// Storage guard.

export const mbBytes = 1024 * 1024;
export const gbMB = 1024;
export const maxMinFreeMB = 1_000_000_000;

/** "850 Mo", "12,3 Go", "1,2 To": sizes in binary units, the French way. */
export function formatBytes(bytes: number): string {
  const units = ['octets', 'Ko', 'Mo', 'Go', 'To'];
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  const text = value.toLocaleString('fr-FR', { maximumFractionDigits: digits, useGrouping: true });
  return `${text.replace(/\u202f|\u00a0/g, '\u00a0')}\u00a0${units[unit]}`;
}

/** The minimum as the owner edits it, in Go ("2", "0,5"). */
export function minimumText(minFreeMB: number): string {
  return (minFreeMB / gbMB).toLocaleString('fr-FR', { maximumFractionDigits: 2, useGrouping: false });
}

/** The minimum in MB from what the owner typed in Go; null when it is not a number within bounds. */
export function parseMinimum(text: string): number | null {
  const t = text.trim().replace(/\s/g, '').replace(',', '.');
  if (!/^\d+(\.\d*)?$|^\.\d+$/.test(t)) return null;
  const mb = Math.round(Number(t) * gbMB);
  if (!Number.isFinite(mb) || mb < 0 || mb > maxMinFreeMB) return null;
  return mb;
}

export type GuardTone = 'ok' | 'warn' | 'error';

/** The guard's state in one sentence, and its tone. */
export function guardSummary(s: StorageStatus): { tone: GuardTone; text: string } {
  const minimum = formatBytes(s.min_free_mb * mbBytes);
  if (s.blocked) {
    return {
      tone: 'error',
      text:
        `Téléchargements en pause : il ne reste que ${formatBytes(s.free_bytes)} libres sur le disque de la ` +
        `bibliothèque, sous le minimum de ${minimum}. Libère de la place ou baisse le minimum : ` +
        'les téléchargements reprendront d’eux-mêmes (nouvel essai toutes les 30 secondes).',
    };
  }
  if (s.min_free_mb === 0) {
    return {
      tone: 'warn',
      text: `Garde désactivée : les téléchargements peuvent remplir le disque (${formatBytes(s.free_bytes)} libres).`,
    };
  }
  if (s.free_bytes === 0) {
    // The guard lets downloads through when it cannot measure the disk.
    return {
      tone: 'warn',
      text: 'Espace libre inconnu : le disque de la bibliothèque ne se laisse pas mesurer, les téléchargements ne sont pas retenus.',
    };
  }
  return {
    tone: 'ok',
    text: `${formatBytes(s.free_bytes)} libres sur le disque de la bibliothèque (minimum gardé : ${minimum}).`,
  };
}

// A source's chapters beside the queue.

export type ChapterState = 'library' | 'running' | 'queued' | 'failed' | 'none';

export interface ChapterDownload {
  state: ChapterState;
  job?: DownloadJob;
}

/** The chapter name a queued job carries for a source's chapter (the server names a nameless one). */
export function jobChapterName(c: Pick<RemoteChapter, 'remote_id' | 'name'>): string {
  return c.name === '' ? `Chapter ${c.remote_id}` : c.name;
}

const rank: Record<string, number> = { running: 4, queued: 3, completed: 2, failed: 1, cancelled: 0 };

/**
 * What each chapter of a source's series is to the queue, keyed by remote
 * id. Jobs carry no remote ids: a job belongs to a chapter by its source,
 * series title and chapter name, the three the server copied from that
 * chapter. A chapter with several jobs shows the liveliest; a chapter the
 * library holds shows that above all.
 */
export function chapterDownloads(
  chapters: readonly RemoteChapter[],
  jobs: readonly DownloadJob[],
  providerId: string,
  title: string,
  inLibrary: (c: RemoteChapter) => boolean,
): Map<string, ChapterDownload> {
  const best = new Map<string, DownloadJob>();
  for (const j of jobs) {
    if (j.provider_id !== providerId || j.manga_title !== title) continue;
    const seen = best.get(j.chapter_name);
    const r = rank[j.status] ?? -1;
    const s = seen ? (rank[seen.status] ?? -1) : -2;
    if (!seen || r > s || (r === s && j.id > seen.id)) best.set(j.chapter_name, j);
  }
  const out = new Map<string, ChapterDownload>();
  for (const c of chapters) {
    const job = best.get(jobChapterName(c));
    let state: ChapterState = 'none';
    if (inLibrary(c) || job?.status === 'completed') state = 'library';
    else if (job?.status === 'running' || job?.status === 'queued' || job?.status === 'failed') state = job.status;
    out.set(c.remote_id, { state, job });
  }
  return out;
}

/** Whether a chapter can be asked for: not held and not already on its way. */
export function canDownload(d: ChapterDownload | undefined): boolean {
  return !d || d.state === 'none' || d.state === 'failed';
}

/** "2 chapitres mis en file", with what was already there. */
export function batchText(queued: number, skipped: number, failed = 0): string {
  const parts: string[] = [];
  parts.push(queued === 0 ? 'Aucun chapitre mis en file' : `${queued} chapitre${queued > 1 ? 's' : ''} mis en file`);
  if (skipped > 0) parts.push(`${skipped} déjà téléchargé${skipped > 1 ? 's' : ''} ou en cours`);
  if (failed > 0) parts.push(`${failed} non ajouté${failed > 1 ? 's' : ''} (réessaie)`);
  return `${parts.join(', ')}.`;
}

// Reads driven by change events.

/**
 * Turns many triggers into few reads: one read at a time, and triggers that
 * arrive during a read are merged into a single read after it. A progress
 * event per page then costs at most one read in flight and one waiting.
 */
export function createRefresher(read: () => Promise<void>): { trigger: () => Promise<void>; stop: () => void } {
  let running: Promise<void> | null = null;
  let again = false;
  let stopped = false;

  const run = async (): Promise<void> => {
    do {
      again = false;
      try {
        await read();
      } catch {
        // The reader reports its own failures; the next trigger reads again.
      }
    } while (again && !stopped);
    running = null;
  };

  return {
    trigger() {
      if (stopped) return Promise.resolve();
      if (running) {
        again = true;
        return running;
      }
      running = run();
      return running;
    },
    stop() {
      stopped = true;
    },
  };
}
