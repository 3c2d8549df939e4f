// One source's catalogue: its popular or latest titles, page after page.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError, messageOf, type BrowseResponse, type Listing, type RemoteManga } from '../../api';
import { RemoteCard } from '../../components/catalogue';
import { appendPage, languageLabel } from '../../lib/sources';
import { toast } from '../../lib/toast-store';
import { Link } from '../../navigation';

interface Catalogue {
  head: BrowseResponse;
  mangas: RemoteManga[];
}

export function SourceScreen({ providerId }: { providerId: string }) {
  const [listing, setListing] = useState<Listing>('popular');
  const [catalogue, setCatalogue] = useState<Catalogue | null>(null);
  const [error, setError] = useState<{ text: string; unknown: boolean } | null>(null);
  const [loadingPage, setLoadingPage] = useState<number | null>(0);
  const loading = loadingPage !== null;
  const seq = useRef(0);

  const load = useCallback(
    async (page: number) => {
      const mine = ++seq.current;
      setLoadingPage(page);
      try {
        const res = await api.browseSource(providerId, listing, page);
        if (mine !== seq.current) return;
        setCatalogue((c) => ({
          head: res,
          mangas: page === 0 || !c ? res.mangas : appendPage(c.mangas, res.mangas),
        }));
        setError(null);
      } catch (err) {
        if (mine !== seq.current) return;
        const text = messageOf(err, 'Impossible de charger ce catalogue');
        if (page === 0) {
          setError({ text, unknown: err instanceof ApiError && err.status === 404 });
        } else {
          toast.error(text);
        }
      } finally {
        if (mine === seq.current) setLoadingPage(null);
      }
    },
    [providerId, listing],
  );

  // A new listing replaces the titles shown once it arrives.
  useEffect(() => void load(0), [load]);

  const name = catalogue?.head.provider_name;
  useEffect(() => {
    if (name) document.title = `${name} · Korvel`;
  }, [name]);

  if (error && !catalogue) {
    return (
      <section class="source-screen">
        <h1>{error.unknown ? 'Source inconnue' : 'Catalogue indisponible'}</h1>
        <p class="form-error" role="alert">
          {error.unknown ? 'Cette source n’existe pas ou n’est plus installée.' : error.text}
        </p>
        <div class="row">
          {!error.unknown && (
            <button type="button" class="btn" disabled={loading} onClick={() => void load(0)}>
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
  if (!catalogue) {
    return (
      <p class="block-state muted" role="status">
        <span class="spinner" aria-hidden="true" />
        Chargement du catalogue…
      </p>
    );
  }

  const { head, mangas } = catalogue;
  return (
    <section class="source-screen">
      <div class="screen-head">
        <h1>
          {head.provider_name}
          {head.provider_language && <span class="tag">{languageLabel(head.provider_language)}</span>}
        </h1>
      </div>
      {head.supports_latest && (
        <div class="chips catalogue-listing" role="group" aria-label="Liste affichée">
          {(
            [
              ['popular', 'Populaires'],
              ['latest', 'Nouveautés'],
            ] as const
          ).map(([value, label]) => (
            <button
              key={value}
              type="button"
              class={listing === value ? 'chip active' : 'chip'}
              aria-pressed={listing === value}
              onClick={() => setListing(value)}
            >
              {label}
            </button>
          ))}
        </div>
      )}
      {loadingPage === 0 && (
        <p class="muted small" role="status">
          Chargement…
        </p>
      )}
      {mangas.length === 0 ? (
        <p class="empty">Aucun titre dans ce catalogue pour l’instant.</p>
      ) : (
        <ul class="grid catalogue-grid" aria-label={`Titres de ${head.provider_name}`}>
          {mangas.map((m) => (
            <li key={m.remote_id}>
              <RemoteCard manga={m} />
            </li>
          ))}
        </ul>
      )}
      {head.has_next_page && (
        <div class="catalogue-more">
          <button type="button" class="btn" disabled={loading} onClick={() => void load(head.page + 1)}>
            {loading ? 'Chargement…' : 'Page suivante'}
          </button>
        </div>
      )}
    </section>
  );
}
