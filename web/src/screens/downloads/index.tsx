// The download queue as it moves: running, waiting, failed, cancelled and
// finished chapters with their progress, kept live by the event stream, and
// the storage guard that holds downloads back when the disk fills up.
import { useEffect, useState } from 'preact/hooks';
import { api, messageOf, type DownloadJob, type StorageStatus } from '../../api';
import { useDownloadQueue } from '../../hooks/use-downloads';
import {
  groupJobs,
  guardSummary,
  hasHistory,
  jobProgress,
  jobStateText,
  minimumText,
  parseMinimum,
  type GroupName,
} from '../../lib/downloads';
import { toast } from '../../lib/toast-store';
import { Link } from '../../navigation';
import './downloads.css';

export function DownloadsScreen() {
  const { jobs, storage, error, reload } = useDownloadQueue(true);
  const [clearing, setClearing] = useState(false);
  const held = storage?.blocked ?? false;

  const clearHistory = async () => {
    setClearing(true);
    try {
      const { removed } = await api.clearDownloadHistory();
      toast.success(
        removed === 0
          ? 'L’historique était déjà vide.'
          : `${removed} téléchargement${removed > 1 ? 's' : ''} retiré${removed > 1 ? 's' : ''} de l’historique.`,
      );
      await reload();
    } catch (err) {
      toast.error(messageOf(err, 'Impossible d’effacer l’historique des téléchargements'));
    } finally {
      setClearing(false);
    }
  };

  const groups = jobs ? groupJobs(jobs) : [];
  return (
    <section class="downloads">
      <div class="screen-head">
        <h1>Téléchargements</h1>
        {jobs && hasHistory(jobs) && (
          <button type="button" class="btn btn-small" disabled={clearing} onClick={() => void clearHistory()}>
            {clearing ? 'Effacement…' : 'Effacer l’historique'}
          </button>
        )}
      </div>

      <StorageGuard status={storage} onChanged={() => void reload()} />

      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {!jobs && !error && (
        <p class="block-state muted" role="status">
          <span class="spinner" aria-hidden="true" />
          Chargement des téléchargements…
        </p>
      )}
      {jobs && jobs.length === 0 && (
        <p class="empty">
          Aucun téléchargement. Ouvre un manga depuis la <Link href="/search">recherche</Link> pour en télécharger des
          chapitres.
        </p>
      )}
      {groups.map((g) => (
        <section key={g.name} class="job-group" data-group={g.name} aria-labelledby={`jobs-${g.name}`}>
          <h2 id={`jobs-${g.name}`}>
            {g.title} <span class="count">{g.jobs.length}</span>
          </h2>
          <ul class="job-list">
            {g.jobs.map((j) => (
              <JobRow key={j.id} job={j} group={g.name} held={held} onChanged={() => void reload()} />
            ))}
          </ul>
        </section>
      ))}
    </section>
  );
}

function JobRow({
  job,
  group,
  held,
  onChanged,
}: {
  job: DownloadJob;
  group: GroupName;
  held: boolean;
  onChanged: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const progress = jobProgress(job);
  const label = `${job.manga_title} — ${job.chapter_name}`;

  const act = async (what: 'retry' | 'cancel') => {
    setBusy(true);
    try {
      if (what === 'retry') await api.retryDownload(job.id);
      else await api.cancelDownload(job.id);
      onChanged();
    } catch (err) {
      toast.error(
        messageOf(
          err,
          what === 'retry' ? 'Impossible de relancer ce téléchargement' : 'Impossible d’annuler ce téléchargement',
        ),
      );
    } finally {
      setBusy(false);
    }
  };

  const showBar = group === 'running' || group === 'queued' || group === 'completed';
  return (
    <li class={`job job-${group}`} data-job-id={job.id} data-status={job.status}>
      <div class="job-text">
        <span class="job-title">
          {job.manga_id ? <Link href={`/manga/${job.manga_id}`}>{job.manga_title}</Link> : job.manga_title}
        </span>
        <span class="job-chapter">{job.chapter_name}</span>
        <span class="job-state small">
          {jobStateText(job, held)}
          {progress.text && ` · ${progress.text}`}
          {job.attempts > 1 && group !== 'completed' && ` · essai n° ${job.attempts}`}
        </span>
        {job.error_message && <span class="job-error small">{job.error_message}</span>}
      </div>
      {showBar && (
        <div
          class="job-bar"
          role="progressbar"
          aria-label={`Progression de ${label}`}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={progress.percent}
          aria-valuetext={progress.text || jobStateText(job, held)}
        >
          <span style={{ width: `${progress.percent}%` }} />
        </div>
      )}
      {(group === 'queued' || group === 'failed' || group === 'cancelled') && (
        <div class="job-actions">
          {group === 'queued' ? (
            <button
              type="button"
              class="btn btn-small"
              disabled={busy}
              aria-label={`Annuler ${label}`}
              onClick={() => void act('cancel')}
            >
              Annuler
            </button>
          ) : (
            <button
              type="button"
              class="btn btn-small"
              disabled={busy}
              aria-label={`Réessayer ${label}`}
              onClick={() => void act('retry')}
            >
              Réessayer
            </button>
          )}
        </div>
      )}
    </li>
  );
}

function StorageGuard({ status, onChanged }: { status: StorageStatus | null; onChanged: () => void }) {
  const [text, setText] = useState('');
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState('');

  // The field follows the server until the owner starts typing.
  useEffect(() => {
    if (status && !editing) setText(minimumText(status.min_free_mb));
  }, [status?.min_free_mb, editing]);

  if (!status) return null;
  const summary = guardSummary(status);

  const save = async (e: Event) => {
    e.preventDefault();
    const mb = parseMinimum(text);
    if (mb === null) {
      setProblem('Indique un nombre de Go positif ou nul (par exemple 2 ou 0,5).');
      return;
    }
    setSaving(true);
    setProblem('');
    try {
      const next = await api.setStorageMinimum(mb);
      setEditing(false);
      setText(minimumText(next.min_free_mb));
      toast.success(
        next.min_free_mb === 0 ? 'Garde désactivée.' : `Minimum enregistré : ${minimumText(next.min_free_mb)} Go.`,
      );
      onChanged();
    } catch (err) {
      setProblem(messageOf(err, 'Impossible d’enregistrer le seuil'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <section class="storage-guard panel" aria-labelledby="storage-title" data-blocked={status.blocked}>
      <h2 id="storage-title">Espace disque</h2>
      <p class={`notice tone-${summary.tone}`} role={status.blocked ? 'alert' : 'status'} data-testid="storage-state">
        {summary.text}
      </p>
      <form class="storage-form" onSubmit={(e) => void save(e)}>
        <label class="storage-label" for="storage-minimum">
          Garder au moins cet espace libre (en Go, 0 désactive la garde)
        </label>
        <div class="storage-row">
          <input
            id="storage-minimum"
            type="text"
            inputMode="decimal"
            autoComplete="off"
            value={text}
            aria-invalid={problem !== ''}
            aria-describedby={problem ? 'storage-problem' : undefined}
            onInput={(e) => {
              setEditing(true);
              setText(e.currentTarget.value);
            }}
          />
          <span class="unit" aria-hidden="true">
            Go
          </span>
          <button type="submit" class="btn" disabled={saving}>
            {saving ? 'Enregistrement…' : 'Enregistrer'}
          </button>
        </div>
        {problem && (
          <p class="form-error" id="storage-problem" role="alert">
            {problem}
          </p>
        )}
      </form>
    </section>
  );
}
