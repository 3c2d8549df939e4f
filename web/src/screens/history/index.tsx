import { Cover } from '../../components/cover';
import { useHistory } from '../../hooks/use-history';
import { frenchDateTime } from '../../lib/format';
import { historyTarget } from '../../lib/history';
import { Link } from '../../navigation';

export function HistoryScreen() {
  const { entries, error } = useHistory();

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
