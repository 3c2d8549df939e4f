// "Vérifier la bibliothèque": runs the integrity check on the server and shows
// its last report, grouped by series, each series linking to its page.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { messageOf } from '../../api';
import { frenchDateTime } from '../../lib/format';
import { toast } from '../../lib/toast-store';
import { Link } from '../../navigation';
import { importApi, type IntegrityState } from './api';
import { groupIssues, integritySummary, issueLabel } from './report';
import './library-tools.css';

const pollEvery = 1000;

export function IntegrityCheck() {
  const [state, setState] = useState<IntegrityState | null>(null);
  const [error, setError] = useState('');
  const [starting, setStarting] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const load = useCallback(async () => {
    try {
      const s = await importApi.integrity();
      setState(s);
      setError('');
      if (timer.current) clearTimeout(timer.current);
      timer.current = s.running ? setTimeout(() => void load(), pollEvery) : null;
    } catch (err) {
      setError(messageOf(err, 'Impossible de lire l’état de la vérification'));
    }
  }, []);
  useEffect(() => {
    void load();
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, [load]);

  const start = async () => {
    setStarting(true);
    try {
      await importApi.startIntegrity();
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de lancer la vérification'));
    } finally {
      setStarting(false);
      await load();
    }
  };

  const running = state?.running ?? false;
  const report = state?.report ?? null;
  const groups = groupIssues(report?.issues ?? null);
  const count = report?.issues?.length ?? 0;

  return (
    <section class="panel" aria-labelledby="integrity-title">
      <h2 id="integrity-title">Vérifier la bibliothèque</h2>
      <p class="muted small">
        Compare la bibliothèque avec les fichiers sur le disque : chapitres disparus, pages manquantes, fichiers qui ne
        sont pas des images.
      </p>
      <button type="button" class="btn btn-primary" disabled={running || starting || !state} onClick={start}>
        {running ? 'Vérification en cours…' : 'Lancer la vérification'}
      </button>
      {error && <p class="form-error">{error}</p>}
      {!state && !error && <p class="muted">Chargement…</p>}
      {state && !report && !running && <p class="muted">Aucune vérification n’a encore été faite.</p>}
      {report && (
        <div class="tool-report" data-testid="integrity-report">
          <p class="muted small">Dernière vérification le {frenchDateTime(report.finished_at) || '—'}</p>
          {report.error ? (
            <p class="form-error" data-testid="integrity-error">
              {report.error}
            </p>
          ) : (
            <p>{integritySummary(report.chapters_checked, report.pages_checked, count)}</p>
          )}
          {groups.length > 0 && (
            <ul class="issue-groups" aria-label="Problèmes par série">
              {groups.map((g) => (
                <li key={g.mangaId} class="issue-group">
                  <Link href={`/manga/${g.mangaId}`} class="issue-series">
                    {g.title}
                  </Link>
                  <ul class="issue-list">
                    {g.issues.map((i) => (
                      <li key={`${i.chapter_id ?? 0}-${i.kind}`} data-kind={i.kind}>
                        {issueLabel(i)}
                      </li>
                    ))}
                  </ul>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </section>
  );
}
