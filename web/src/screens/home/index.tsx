import { Cover } from '../../components/cover';
import { NewChapters } from './new-chapters';
import { useHistory } from '../../hooks/use-history';
import { historyTarget, latestPerSeries } from '../../lib/history';
import { Link } from '../../navigation';

export function HomeScreen() {
  const { entries, error } = useHistory();

  const recent = entries ? latestPerSeries(entries, 12) : [];
  return (
    <section class="home">
      <h1>Accueil</h1>
      <NewChapters />
      <div class="section-head">
        <h2>Continuer la lecture</h2>
        {entries && entries.length > 0 && <Link href="/historique">Tout l’historique</Link>}
      </div>
      {error && <p class="form-error">{error}</p>}
      {!entries && !error && <p class="muted">Chargement…</p>}
      {entries && recent.length === 0 && (
        <p class="empty">
          Rien en cours pour l’instant. Choisis une série dans ta <Link href="/">bibliothèque</Link>.
        </p>
      )}
      {recent.length > 0 && (
        <ul class="shelf">
          {recent.map((e) => (
            <li key={e.manga_id}>
              <Link href={historyTarget(e)} class="shelf-item" data-manga-id={e.manga_id}>
                <Cover url={e.cover_url} title={e.manga_title} />
                <span class="card-title">{e.manga_title}</span>
                <span class="card-sub">
                  {e.completed
                    ? `Chapitre ${e.chapter_key} terminé`
                    : `Chapitre ${e.chapter_key} · page ${e.page_index + 1}`}
                </span>
              </Link>
            </li>
          ))}
        </ul>
      )}
      <div class="home-links">
        <Link href="/" class="btn">
          Ma bibliothèque
        </Link>
        <Link href="/historique" class="btn">
          Historique
        </Link>
      </div>
    </section>
  );
}
