import { useEffect, useState } from 'preact/hooks';
import { api, messageOf, type HistoryEntry } from '../../api';
import { Cover } from '../../components/cover';
import { useOnVisible } from '../../hooks/use-visible';
import { frenchDateTime } from '../../lib/format';
import { historyTarget } from '../../lib/history';
import { toast } from '../../lib/toast-store';
import { Link } from '../../navigation';

export function HistoryScreen() {
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [error, setError] = useState('');
  const load = async () => {
    try {
      setEntries((await api.history()).entries);
      setError('');
    } catch (err) {
      const text = messageOf(err, "Impossible de lire l'historique");
      setError(text);
      toast.error(text);
    }
  };
  useEffect(() => void load(), []);
  useOnVisible(() => void load());

  return (
    <section class="history">
      <h1>Historique</h1>
      {error && <p class="form-error">{error}</p>}
      {!entries && !error && <p class="muted">Chargement…</p>}
      {entries && entries.length === 0 && <p class="empty">Aucune lecture pour l’instant.</p>}
      {entries && entries.length > 0 && (
        <ul class="history-list">
          {entries.map((e) => (
            <li key={`${e.manga_id}-${e.chapter_id}`} class="history-row">
              <Link href={historyTarget(e)} class="history-open">
                <Cover url={e.cover_url} title={e.manga_title} />
                <span class="history-text">
                  <span class="card-title">{e.manga_title}</span>
                  <span class="card-sub">
                    Chapitre {e.chapter_key} · {e.completed ? 'terminé' : `page ${e.page_index + 1}`}
                  </span>
                  <span class="muted small">{frenchDateTime(e.updated_at)}</span>
                </span>
              </Link>
              <Link href={`/manga/${e.manga_id}`} class="btn btn-small">
                Série
              </Link>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
