// Maintenance panels of the settings screen: the backup download, restoring
// a backup (file, summary, confirmation, the restart, the report) and the
// diagnostic report to copy into a support request.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError, backupURL, messageOf, type RestoreInspection } from '../../api';
import { toast } from '../../lib/toast-store';
import { nextWait, olderSchema, reportMessage, summaryLines, type ReportMessage, type WaitState } from './restore-flow';
import './maintenance.css';

const pollEveryMs = 1000;
const restartLimitMs = 180_000;

type Phase =
  | { kind: 'idle' }
  | { kind: 'uploading' }
  | { kind: 'inspected'; ins: RestoreInspection; confirming: boolean }
  | { kind: 'restarting' }
  | { kind: 'done'; message: ReportMessage };

export function BackupPanel() {
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });
  const fileInput = useRef<HTMLInputElement>(null);

  const resetFile = () => {
    if (fileInput.current) fileInput.current.value = '';
  };

  const upload = async (file: File | undefined) => {
    if (!file) return;
    setPhase({ kind: 'uploading' });
    try {
      setPhase({ kind: 'inspected', ins: await api.uploadBackup(file), confirming: false });
    } catch (err) {
      toast.error(messageOf(err, 'Impossible d’envoyer ce fichier'));
      setPhase({ kind: 'idle' });
      resetFile();
    }
  };

  const cancel = async (ins: RestoreInspection) => {
    setPhase({ kind: 'idle' });
    resetFile();
    try {
      await api.cancelRestore(ins.id);
    } catch {
      // The staged file is only forgotten later; nothing to tell the owner.
    }
  };

  const confirm = async (ins: RestoreInspection) => {
    setPhase({ kind: 'inspected', ins, confirming: true });
    try {
      await api.confirmRestore(ins.id);
      setPhase({ kind: 'restarting' });
    } catch (err) {
      toast.error(messageOf(err, 'La restauration n’a pas pu démarrer'));
      setPhase({ kind: 'inspected', ins, confirming: false });
    }
  };

  // While restarting: ask for the report until the new server gives it.
  useEffect(() => {
    if (phase.kind !== 'restarting') return;
    let stopped = false;
    let state: WaitState = { sawDown: false };
    const deadline = Date.now() + restartLimitMs;
    const finish = (message: ReportMessage) => {
      if (stopped) return;
      stopped = true;
      if (message.kind === 'success') toast.success(message.text);
      else toast.error(message.text);
      setPhase({ kind: 'done', message });
      resetFile();
    };
    const poll = async () => {
      if (stopped) return;
      let step;
      try {
        step = nextWait(state, { kind: 'status', status: await api.restoreStatus() });
      } catch (err) {
        if (err instanceof ApiError && err.status === 401) return; // the restored base does not know this device
        step = nextWait(state, { kind: 'down' });
      }
      if (step.kind === 'report') {
        const message = reportMessage(step.status);
        if (message) finish(message);
        return;
      }
      if (step.kind === 'no-report') {
        finish({ kind: 'success', text: 'Le serveur a redémarré.' });
        return;
      }
      state = step.state;
      if (Date.now() > deadline) {
        finish({
          kind: 'error',
          text: 'Le serveur ne répond toujours pas — vérifie que Korvel est bien relancé sur ton PC.',
        });
        return;
      }
      setTimeout(() => void poll(), pollEveryMs);
    };
    setTimeout(() => void poll(), pollEveryMs);
    return () => {
      stopped = true;
    };
  }, [phase.kind]);

  return (
    <section class="panel maintenance" aria-labelledby="backup-title">
      <h2 id="backup-title">Sauvegarde</h2>
      <p class="muted small">
        Une sauvegarde contient toute la base : bibliothèque, progression de lecture, appareils associés et réglages.
        Les fichiers des mangas n’en font pas partie.
      </p>
      <a class="btn btn-primary" href={backupURL} download>
        Télécharger une sauvegarde
      </a>

      <h3>Restaurer une sauvegarde</h3>
      {(phase.kind === 'idle' || phase.kind === 'uploading' || phase.kind === 'done') && (
        <label class="restore-file">
          <span class="muted small">Choisis un fichier de sauvegarde Korvel (.db) :</span>
          <input
            ref={fileInput}
            type="file"
            accept=".db,application/octet-stream,application/x-sqlite3"
            disabled={phase.kind === 'uploading'}
            onChange={(e) => void upload((e.currentTarget as HTMLInputElement).files?.[0])}
          />
        </label>
      )}
      {phase.kind === 'uploading' && (
        <p class="muted" role="status">
          Vérification du fichier…
        </p>
      )}
      {phase.kind === 'inspected' && (
        <div class="restore-summary" data-testid="restore-summary">
          <p>Cette sauvegarde contient :</p>
          <dl>
            {summaryLines(phase.ins).map((l) => (
              <div key={l.label}>
                <dt>{l.label}</dt>
                <dd>{l.value}</dd>
              </div>
            ))}
          </dl>
          {olderSchema(phase.ins) && (
            <p class="muted small">Elle vient d’une version plus ancienne : elle sera mise à jour au redémarrage.</p>
          )}
          <p class="restore-warning" role="alert">
            Attention : la base actuelle sera remplacée par cette sauvegarde. Tout ce qui a changé depuis (progression,
            appareils associés, réglages) sera perdu. Une copie de l’état actuel est gardée dans le dossier backups, et
            le serveur va redémarrer.
          </p>
          <div class="restore-actions">
            <button
              type="button"
              class="btn btn-danger"
              disabled={phase.confirming}
              onClick={() => void confirm(phase.ins)}
            >
              Remplacer la base et redémarrer
            </button>
            <button type="button" class="btn" disabled={phase.confirming} onClick={() => void cancel(phase.ins)}>
              Annuler
            </button>
          </div>
        </div>
      )}
      {phase.kind === 'restarting' && (
        <p class="restore-restarting" role="status">
          Redémarrage… Korvel remet la sauvegarde en place, la page se met à jour dès qu’il répond.
        </p>
      )}
      {phase.kind === 'done' && (
        <p class={`restore-report restore-report-${phase.message.kind}`} role="status" data-testid="restore-report">
          {phase.message.text}
        </p>
      )}
    </section>
  );
}

export function DiagnosticPanel() {
  const [content, setContent] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const text = useRef<HTMLTextAreaElement>(null);

  const load = async () => {
    setLoading(true);
    try {
      setContent((await api.diagnostic()).content);
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de produire le rapport'));
    } finally {
      setLoading(false);
    }
  };

  const copy = async () => {
    if (content === null) return;
    try {
      await navigator.clipboard.writeText(content);
    } catch {
      // Without the clipboard API (plain http on another device): select and copy.
      text.current?.select();
      if (!document.execCommand('copy')) {
        toast.error('Impossible de copier — sélectionne le texte et copie-le à la main.');
        return;
      }
    }
    toast.success('Rapport copié.');
  };

  return (
    <section class="panel maintenance" aria-labelledby="diagnostic-title">
      <h2 id="diagnostic-title">Diagnostic</h2>
      <p class="muted small">
        Un résumé de l’état du serveur et la fin de son journal, à joindre à une demande d’aide. Les codes, jetons, noms
        d’utilisateur et adresses e-mail en sont masqués.
      </p>
      <div class="restore-actions">
        <button type="button" class="btn" disabled={loading} onClick={() => void load()}>
          {content === null ? 'Afficher le rapport' : 'Actualiser'}
        </button>
        {content !== null && (
          <button type="button" class="btn btn-primary" onClick={() => void copy()}>
            Copier
          </button>
        )}
      </div>
      {content !== null && (
        <textarea
          ref={text}
          class="diagnostic-report"
          readOnly
          rows={16}
          aria-label="Rapport de diagnostic"
          value={content}
        />
      )}
    </section>
  );
}
