// A series on a source: its facts and chapter list, and what the library
// already holds of it (the series of the same title, the chapters of the
// same numbers).
import { useCallback, useEffect, useState } from 'preact/hooks';
import { api, ApiError, messageOf, type MangaListItem, type RemoteMangaDetail } from '../../api';
import { Cover } from '../../components/cover';
import { Description } from '../../components/description';
import { statusLabel } from '../../lib/format';
import {
  chapterLabel,
  findLibrarySeries,
  inLibrary,
  languageLabel,
  libraryNumbers,
  localProviderId,
  sourcePath,
} from '../../lib/sources';
import { Link } from '../../navigation';
import '../../styles/catalogue.css';

interface LibrarySide {
  series: MangaListItem;
  numbers: Set<number>;
}

export function RemoteScreen({ providerId, remoteMangaId }: { providerId: string; remoteMangaId: string }) {
  const [detail, setDetail] = useState<RemoteMangaDetail | null>(null);
  const [error, setError] = useState<{ text: string; unknown: boolean } | null>(null);
  const [loading, setLoading] = useState(true);
  const [library, setLibrary] = useState<LibrarySide | null>(null);
  const [source, setSource] = useState<{ name: string; language?: string } | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setDetail(await api.remoteManga(providerId, remoteMangaId));
      setError(null);
    } catch (err) {
      setError({
        text: messageOf(err, 'Impossible de charger ce manga.'),
        unknown: err instanceof ApiError && err.status === 404,
      });
    } finally {
      setLoading(false);
    }
  }, [providerId, remoteMangaId]);

  useEffect(() => void load(), [load]);

  // The source's name, for the facts; a failure only leaves it out.
  useEffect(() => {
    api.sources().then(
      (r) => {
        const p = r.providers.find((x) => x.id === providerId);
        if (p) setSource({ name: p.name, language: p.language });
      },
      () => {},
    );
  }, [providerId]);

  const title = detail?.manga.title ?? '';
  useEffect(() => {
    if (!title) return;
    document.title = `${title} · Korvel`;
    let live = true;
    (async () => {
      try {
        const found = findLibrarySeries((await api.mangas({ q: title })).mangas, title);
        if (!found) return;
        const own = await api.manga(found.id);
        if (live) setLibrary({ series: found, numbers: libraryNumbers(own.chapters) });
      } catch {
        // Without the library side the page still shows the source's series.
      }
    })();
    return () => {
      live = false;
    };
  }, [title]);

  if (error && !detail) {
    return (
      <section class="remote">
        <h1>{error.unknown ? 'Source inconnue' : 'Manga indisponible'}</h1>
        <p class="form-error" role="alert">
          {error.text}
        </p>
        <div class="row">
          {!error.unknown && (
            <button type="button" class="btn" disabled={loading} onClick={() => void load()}>
              Réessayer
            </button>
          )}
          <Link href="/search" class="btn">
            Rechercher un titre
          </Link>
        </div>
      </section>
    );
  }
  if (!detail) {
    return (
      <p class="block-state muted" role="status">
        <span class="spinner" aria-hidden="true" />
        Chargement du manga…
      </p>
    );
  }

  const m = detail.manga;
  const held = library ? detail.chapters.filter((c) => inLibrary(c, library.numbers)).length : 0;
  return (
    <article class="remote series">
      <header class="series-head">
        <div class="series-cover">
          <Cover url={m.cover_url} title={m.title} eager />
        </div>
        <div class="series-info">
          <h1 class="series-title">{m.title}</h1>
          <dl class="facts">
            {m.author && (
              <>
                <dt>Auteur</dt>
                <dd>{m.author}</dd>
              </>
            )}
            {m.status && (
              <>
                <dt>Statut</dt>
                <dd>{statusLabel(m.status.toLowerCase())}</dd>
              </>
            )}
            <dt>Source</dt>
            <dd>
              {detail.provider_id === localProviderId ? (
                (source?.name ?? detail.provider_id)
              ) : (
                <Link href={sourcePath(detail.provider_id)}>{source?.name ?? detail.provider_id}</Link>
              )}
              {source?.language && <span class="tag">{languageLabel(source.language)}</span>}
            </dd>
            <dt>Chapitres</dt>
            <dd>{detail.chapters.length}</dd>
          </dl>
        </div>
      </header>

      {m.description && <Description text={m.description} />}

      {library && (
        <p class="notice tone-ok library-match" data-testid="library-match">
          Cette série est déjà dans ta bibliothèque
          {held > 0 ? ` (${held} chapitre${held > 1 ? 's' : ''} sur ${detail.chapters.length})` : ''}.{' '}
          <Link href={`/manga/${library.series.id}`}>Ouvrir dans ma bibliothèque</Link>
        </p>
      )}

      <section class="chapters remote-chapters" aria-labelledby="remote-chapters-title">
        <h2 id="remote-chapters-title">Chapitres</h2>
        {detail.chapters.length === 0 ? (
          <p class="empty">Cette source ne propose aucun chapitre pour ce manga.</p>
        ) : (
          <ol class="chapter-list">
            {detail.chapters.map((c) => {
              const mine = library ? inLibrary(c, library.numbers) : false;
              return (
                <li
                  key={c.remote_id}
                  class={mine ? 'remote-chapter in-library' : 'remote-chapter'}
                  data-remote-chapter-id={c.remote_id}
                  data-in-library={mine}
                >
                  <span class="chapter-name">{chapterLabel(c)}</span>
                  {mine && <span class="tag tag-ok">dans la bibliothèque</span>}
                </li>
              );
            })}
          </ol>
        )}
      </section>
    </article>
  );
}
