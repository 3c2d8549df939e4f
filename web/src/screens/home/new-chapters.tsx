import { useCallback, useEffect, useState } from 'preact/hooks';
import { api, messageOf, type FollowList } from '../../api';
import { useOnVisible } from '../../hooks/use-visible';
import { newChaptersLabel, withNews } from '../../lib/follows';
import { toast } from '../../lib/toast-store';
import { Link } from '../../navigation';

/** Followed series with chapters published since the owner last looked. */
export function NewChapters() {
  const [list, setList] = useState<FollowList | null>(null);
  const [error, setError] = useState('');
  const [checking, setChecking] = useState(false);

  const load = useCallback(async () => {
    try {
      setList(await api.follows());
      setError('');
    } catch (err) {
      setError(messageOf(err, 'Impossible de lire les suivis.'));
    }
  }, []);
  useEffect(() => void load(), [load]);
  useOnVisible(() => void load());

  // Nothing followed yet: the section stays out of the way.
  if (!error && (!list || list.follows.length === 0)) return null;

  const news = list ? withNews(list.follows) : [];
  const check = async () => {
    setChecking(true);
    try {
      const totals = await api.checkFollows();
      await load();
      toast.success(
        totals.pending_chapters > 0
          ? `${newChaptersLabel(totals.pending_chapters)} en attente de lecture.`
          : 'Aucun nouveau chapitre pour l’instant.',
      );
    } catch (err) {
      toast.error(messageOf(err, 'La vérification a échoué.'));
    } finally {
      setChecking(false);
    }
  };
  const seen = async (mangaId?: number) => {
    try {
      await (mangaId === undefined ? api.markAllFollowsSeen() : api.markFollowSeen(mangaId));
      await load();
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de marquer comme vu.'));
    }
  };

  return (
    <section class="new-chapters" aria-labelledby="new-chapters-title">
      <div class="section-head">
        <h2 id="new-chapters-title">
          Nouveaux chapitres
          {list && list.pending_chapters > 0 && (
            <span class="count-badge" aria-label={newChaptersLabel(list.pending_chapters)}>
              {list.pending_chapters}
            </span>
          )}
        </h2>
        <div class="section-actions">
          <button type="button" class="btn btn-small" onClick={check} disabled={checking}>
            {checking ? 'Vérification…' : 'Vérifier maintenant'}
          </button>
          {news.length > 1 && (
            <button type="button" class="btn btn-small" onClick={() => seen()}>
              Tout marquer comme vu
            </button>
          )}
        </div>
      </div>
      {error && <p class="form-error">{error}</p>}
      {list && news.length === 0 && <p class="muted">Rien de neuf dans les séries suivies.</p>}
      {news.length > 0 && (
        <ul class="news-list">
          {news.map((f) => (
            <li key={f.manga_id} class="news-item" data-manga-id={f.manga_id}>
              <Link href={`/manga/${f.manga_id}`} class="news-title">
                {f.title}
              </Link>
              <span class="news-count">{newChaptersLabel(f.pending_count)}</span>
              {f.latest_chapter && <span class="muted small">Dernier : {f.latest_chapter}</span>}
              <button
                type="button"
                class="btn btn-small"
                onClick={() => seen(f.manga_id)}
                aria-label={`Marquer « ${f.title} » comme vu`}
              >
                Vu
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
