import { describe, expect, it } from 'vitest';
import type { DownloadJob, RemoteChapter } from '../api';
import {
  batchText,
  canDownload,
  chapterDownloads,
  createRefresher,
  formatBytes,
  groupJobs,
  guardSummary,
  jobProgress,
  jobStateText,
  minimumText,
  parseMinimum,
} from './downloads';

let nextId = 1;
function job(over: Partial<DownloadJob>): DownloadJob {
  return {
    id: nextId++,
    provider_id: 'suwayomi-1',
    manga_title: 'Le Chat',
    chapter_name: 'Chapitre 1',
    status: 'queued',
    progress_current: 0,
    progress_total: 0,
    attempts: 0,
    created_at: '',
    updated_at: '',
    ...over,
  };
}

const GB = 1024 ** 3;

describe('groups', () => {
  it('orders the groups, queue order while waiting, newest first once finished, unknown states seen', () => {
    // The server lists newest first.
    const jobs = [
      job({ id: 9, status: 'completed' }),
      job({ id: 8, status: 'queued' }),
      job({ id: 7, status: 'weird' }),
      job({ id: 6, status: 'running' }),
      job({ id: 5, status: 'failed' }),
      job({ id: 4, status: 'queued' }),
      job({ id: 3, status: 'completed' }),
      job({ id: 2, status: 'running' }),
    ];
    expect(groupJobs(jobs).map((g) => [g.name, g.title, g.jobs.map((j) => j.id)])).toEqual([
      ['running', 'En cours', [2, 6]],
      ['queued', 'En attente', [4, 8]],
      ['failed', 'Échecs', [7, 5]],
      ['completed', 'Terminés', [9, 3]],
    ]);
    expect(groupJobs([])).toEqual([]);
  });
});

describe('progress', () => {
  it.each([
    ['queued, no page count yet', { status: 'queued' }, 0, ''],
    ['running, count known', { status: 'running', progress_current: 1, progress_total: 3 }, 33, '1 / 3 pages'],
    ['one page', { status: 'running', progress_current: 0, progress_total: 1 }, 0, '0 / 1 page'],
    ['counter past the total', { status: 'running', progress_current: 5, progress_total: 4 }, 100, '4 / 4 pages'],
    ['completed', { status: 'completed', progress_current: 12, progress_total: 12 }, 100, '12 pages'],
    ['completed without counts', { status: 'completed' }, 100, ''],
    ['failed halfway', { status: 'failed', progress_current: 2, progress_total: 4 }, 50, '2 / 4 pages'],
  ] as const)('%s', (_name, over, percent, text) => {
    expect(jobProgress(job(over))).toEqual({ percent, text });
  });

  it.each([
    [{ status: 'queued' }, false, 'En attente'],
    [{ status: 'queued' }, true, 'En pause : espace disque insuffisant'],
    [{ status: 'running' }, false, 'Préparation'],
    [{ status: 'running', progress_total: 3 }, true, 'Téléchargement'],
    [{ status: 'failed' }, false, 'Échec'],
    [{ status: 'cancelled' }, false, 'Annulé'],
  ] as const)('state text of %o (held %s)', (over, held, want) => {
    expect(jobStateText(job(over), held)).toBe(want);
  });
});

describe('storage guard', () => {
  it.each([
    [0, '0\u00a0octets'],
    [512, '512\u00a0octets'],
    [850 * 1024 * 1024, '850\u00a0Mo'],
    [1.5 * GB, '1,5\u00a0Go'],
    [123.4 * GB, '123\u00a0Go'],
    [2048 * GB, '2\u00a0To'],
  ])('%d bytes read %s', (bytes, want) => expect(formatBytes(bytes)).toBe(want));

  it.each([
    ['2', 2048],
    ['0,5', 512],
    [' 1.25 ', 1280],
    ['0', 0],
    ['976562', 999999488],
    ['976563', null],
    ['-1', null],
    ['deux', null],
    ['', null],
    ['1,2,3', null],
  ])('typed %j is %s MB', (text, want) => expect(parseMinimum(text)).toBe(want));

  it.each([
    [2048, '2'],
    [512, '0,5'],
    [1000, '0,98'],
    [0, '0'],
  ])('%d MB shows as %s', (mb, want) => expect(minimumText(mb)).toBe(want));

  it.each([
    [{ free_bytes: 1.5 * GB, min_free_mb: 2048, blocked: true }, 'error', ['en pause', '1,5\u00a0Go', '2\u00a0Go']],
    [{ free_bytes: 40 * GB, min_free_mb: 2048, blocked: false }, 'ok', ['40\u00a0Go libres', '2\u00a0Go']],
    [{ free_bytes: 1 * GB, min_free_mb: 0, blocked: false }, 'warn', ['Garde désactivée']],
    [{ free_bytes: 0, min_free_mb: 2048, blocked: false }, 'warn', ['Espace libre inconnu']],
  ] as const)('summary of %o', (status, tone, parts) => {
    const s = guardSummary(status);
    expect(s.tone).toBe(tone);
    for (const p of parts) expect(s.text).toContain(p);
  });
});

describe('chapters beside the queue', () => {
  const chapters: RemoteChapter[] = [
    { remote_id: '11', name: 'Chapitre 1', chapter_number: 1 },
    { remote_id: '12', name: 'Chapitre 2', chapter_number: 2 },
    { remote_id: '13', name: 'Chapitre 3', chapter_number: 3 },
    { remote_id: '14', name: '', chapter_number: 4 },
    { remote_id: '15', name: 'Chapitre 5', chapter_number: 5 },
    { remote_id: '16', name: 'Chapitre 6', chapter_number: 6 },
  ];

  it('matches jobs by source, title and name, the liveliest job winning, the library above all', () => {
    const jobs = [
      job({ id: 1, chapter_name: 'Chapitre 1', status: 'failed' }),
      job({ id: 2, chapter_name: 'Chapitre 1', status: 'running', progress_total: 4 }),
      job({ id: 3, chapter_name: 'Chapitre 2', status: 'failed' }),
      job({ id: 4, chapter_name: 'Chapitre 2', status: 'cancelled' }),
      job({ id: 5, chapter_name: 'Chapter 14', status: 'queued' }),
      job({ id: 6, chapter_name: 'Chapitre 5', status: 'completed' }),
      // Another source, another series: not this page's.
      job({ id: 7, chapter_name: 'Chapitre 6', status: 'queued', provider_id: 'suwayomi-2' }),
      job({ id: 8, chapter_name: 'Chapitre 6', status: 'queued', manga_title: 'Le Chien' }),
      job({ id: 9, chapter_name: 'Chapitre 3', status: 'queued' }),
    ];
    const held = (c: RemoteChapter) => c.chapter_number === 3;
    const got = chapterDownloads(chapters, jobs, 'suwayomi-1', 'Le Chat', held);
    expect([...got].map(([id, d]) => [id, d.state, d.job?.id])).toEqual([
      ['11', 'running', 2],
      ['12', 'failed', 3],
      ['13', 'library', 9],
      ['14', 'queued', 5],
      ['15', 'library', 6],
      ['16', 'none', undefined],
    ]);
    expect([...got.values()].map(canDownload)).toEqual([false, true, false, false, false, true]);
    expect(canDownload(undefined)).toBe(true);
  });

  it.each([
    [[2, 0], '2 chapitres mis en file.'],
    [[1, 3], '1 chapitre mis en file, 3 déjà téléchargés ou en cours.'],
    [[0, 1], 'Aucun chapitre mis en file, 1 déjà téléchargé ou en cours.'],
    [[1, 0, 4], '1 chapitre mis en file, 4 non ajoutés (réessaie).'],
  ] as const)('batch answer %j', ([q, s, f], want) => expect(batchText(q, s, f)).toBe(want));
});

describe('refresher', () => {
  /** A read the test finishes by hand. */
  function reads() {
    const pending: (() => void)[] = [];
    let count = 0;
    const read = () => {
      count++;
      return new Promise<void>((r) => pending.push(r));
    };
    const finish = async () => {
      pending.shift()?.();
      // Let the refresher see the read end.
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    return { read, finish, count: () => count };
  }

  it('merges the triggers of a burst into one read after the current one', async () => {
    const r = reads();
    const f = createRefresher(r.read);
    void f.trigger();
    expect(r.count()).toBe(1);
    // Thirty progress events while the first read is out.
    for (let i = 0; i < 30; i++) void f.trigger();
    expect(r.count()).toBe(1);
    await r.finish();
    expect(r.count()).toBe(2);
    await r.finish();
    expect(r.count()).toBe(2);
    // Quiet again: the next event reads at once.
    void f.trigger();
    expect(r.count()).toBe(3);
    await r.finish();
  });

  it('reads again after a failed read, and never after stop', async () => {
    let calls = 0;
    const f = createRefresher(async () => {
      calls++;
      if (calls === 1) throw new Error('down');
    });
    await f.trigger();
    await f.trigger();
    expect(calls).toBe(2);
    f.stop();
    await f.trigger();
    expect(calls).toBe(2);
  });

  it('a trigger during a read resolves once the merged read is done', async () => {
    const r = reads();
    const f = createRefresher(r.read);
    void f.trigger();
    let done = false;
    void f.trigger().then(() => (done = true));
    await r.finish();
    expect(done).toBe(false);
    await r.finish();
    expect(done).toBe(true);
  });
});
