// The pure parts of a restore in the browser: the summary of an uploaded
// backup, waiting for the server to come back, and the report's message.
import type { RestoreInspection, RestoreStatus } from '../../api';
import { toast } from '../../lib/toast-store';

export interface SummaryLine {
  label: string;
  value: string;
}

export function summaryLines(ins: RestoreInspection): SummaryLine[] {
  const lines: SummaryLine[] = [
    { label: 'Mangas', value: String(ins.mangas) },
    { label: 'Chapitres', value: String(ins.chapters) },
    { label: 'Lignes de progression', value: String(ins.progress) },
    { label: 'Version du schéma de la sauvegarde', value: ins.schema_version || '—' },
    { label: 'Version du schéma de ce serveur', value: ins.current_version || '—' },
  ];
  return lines;
}

/** True when the backup comes from an older version: it is brought up to date at the restart. */
export function olderSchema(ins: RestoreInspection): boolean {
  return ins.schema_version !== '' && ins.current_version !== '' && ins.schema_version < ins.current_version;
}

/** What a poll of the status saw: the server down, or its answer. */
export type Poll = { kind: 'down' } | { kind: 'status'; status: RestoreStatus };

export interface WaitState {
  /** The old server has been seen gone: the next plain answer comes from the new one. */
  sawDown: boolean;
}

export type WaitStep =
  | { kind: 'wait'; state: WaitState }
  | { kind: 'report'; status: RestoreStatus }
  /** The server is back but had no report to give (another page read it). */
  | { kind: 'no-report' };

/** A plain {restored: false} is the server's answer when it has nothing to report. */
function isReport(s: RestoreStatus): boolean {
  return s.restored || (typeof s.error === 'string' && s.error !== '');
}

export function nextWait(state: WaitState, poll: Poll): WaitStep {
  if (poll.kind === 'down') return { kind: 'wait', state: { sawDown: true } };
  if (isReport(poll.status)) return { kind: 'report', status: poll.status };
  // Until the old server has stopped, its plain answer says nothing yet.
  return state.sawDown ? { kind: 'no-report' } : { kind: 'wait', state };
}

export interface ReportMessage {
  kind: 'success' | 'error';
  text: string;
}

/** The notification for a report; null when there is nothing to report. */
export function reportMessage(s: RestoreStatus): ReportMessage | null {
  if (s.restored) {
    if (s.integrity_ok)
      return { kind: 'success', text: `Restauration réussie — ${s.mangas ?? 0} mangas, base vérifiée.` };
    return {
      kind: 'error',
      text:
        s.error ||
        'La restauration a laissé une base endommagée — restaure la copie « avant-restauration » du dossier backups.',
    };
  }
  if (s.error) return { kind: 'error', text: s.error };
  return null;
}

/** Shows the report a restore left, as a notification (the shell does it at start-up). */
export function showRestoreReport(s: RestoreStatus): void {
  const message = reportMessage(s);
  if (!message) return;
  if (message.kind === 'success') toast.success(message.text);
  else toast.error(message.text);
}
