import { describe, expect, it } from 'vitest';
import { nextWait, olderSchema, reportMessage, summaryLines, type Poll, type WaitState } from './restore-flow';

const ins = {
  id: 'a'.repeat(32),
  mangas: 12,
  chapters: 340,
  progress: 57,
  schema_version: '023_manga_source.sql',
  current_version: '025_progress_scroll_ratio.sql',
};

describe('summary', () => {
  it('lists the counts and both schema versions', () => {
    expect(summaryLines(ins).map((l) => `${l.label}: ${l.value}`)).toEqual([
      'Mangas: 12',
      'Chapitres: 340',
      'Lignes de progression: 57',
      'Version du schéma de la sauvegarde: 023_manga_source.sql',
      'Version du schéma de ce serveur: 025_progress_scroll_ratio.sql',
    ]);
  });
  it.each([
    ['023_a.sql', '025_b.sql', true],
    ['025_b.sql', '025_b.sql', false],
    ['', '025_b.sql', false],
  ])('older schema %s vs %s: %s', (backup, current, older) => {
    expect(olderSchema({ ...ins, schema_version: backup, current_version: current })).toBe(older);
  });
});

describe('waiting for the restart', () => {
  const plain: Poll = { kind: 'status', status: { restored: false } };
  const done: Poll = { kind: 'status', status: { restored: true, integrity_ok: true, mangas: 3 } };
  const failed: Poll = {
    kind: 'status',
    status: { restored: false, integrity_ok: true, mangas: 5, error: 'la restauration a échoué (x)' },
  };
  const cases: [string, Poll[], string][] = [
    ['old server still answering, then down, then the report', [plain, plain, { kind: 'down' }, done], 'report'],
    ['the report without ever seeing the server down', [plain, done], 'report'],
    ['a failed swap is a report too', [{ kind: 'down' }, failed], 'report'],
    ['back without a report', [{ kind: 'down' }, { kind: 'down' }, plain], 'no-report'],
    ['still waiting', [plain, plain], 'wait'],
  ];
  it.each(cases)('%s', (_name, polls, end) => {
    let state: WaitState = { sawDown: false };
    let last = 'wait';
    for (const p of polls) {
      const step = nextWait(state, p);
      last = step.kind;
      if (step.kind !== 'wait') break;
      state = step.state;
    }
    expect(last).toBe(end);
  });
});

describe('report message', () => {
  it.each([
    [{ restored: false }, null],
    [
      { restored: true, integrity_ok: true, mangas: 4 },
      { kind: 'success', text: 'Restauration réussie — 4 mangas, base vérifiée.' },
    ],
    [
      { restored: true, integrity_ok: false, mangas: 4, error: 'le contrôle a échoué (x)' },
      { kind: 'error', text: 'le contrôle a échoué (x)' },
    ],
    [
      { restored: true, integrity_ok: false, mangas: 0 },
      {
        kind: 'error',
        text: 'La restauration a laissé une base endommagée — restaure la copie « avant-restauration » du dossier backups.',
      },
    ],
    [
      { restored: false, integrity_ok: true, mangas: 2, error: 'la restauration a échoué (y)' },
      { kind: 'error', text: 'la restauration a échoué (y)' },
    ],
  ])('%j', (status, message) => {
    expect(reportMessage(status)).toEqual(message);
  });
});
