import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, messageOf, type LibrarySort, type MangaListItem } from '../../api';
import { Cover } from '../../components/cover';
import { ImportDialog } from '../../components/library-tools';
import { VirtualGrid } from '../../components/virtual-grid';
import { OnboardingGuide } from '../onboarding';
import { useLiveEvents } from '../../hooks/use-events';
import { useOnVisible } from '../../hooks/use-visible';
import { toast } from '../../lib/toast-store';
import { Link } from '../../navigation';

const sortLabels: Record<LibrarySort, string> = {
  title: 'Titre',
  recent: 'Mise à jour récente',
  last_read: 'Dernière lecture',
  unread: 'Chapitres non lus',
};

export function LibraryScreen() {
  const [query, setQuery] = useState('');
  const [debounced, setDebounced] = useState('');
  const [archived, setArchived] = useState(false);
  const [category, setCategory] = useState('');
  const [favoritesOnly, setFavoritesOnly] = useState(false);
  const [items, setItems] = useState<MangaListItem[] | null>(null);
  const [sort, setSort] = useState('title');
  const [categories, setCategories] = useState<string[]>([]);
  const [error, setError] = useState('');
  const [importing, setImporting] = useState(false);
  const seq = useRef(0);

  useEffect(() => {
    const t = setTimeout(() => setDebounced(query.trim()), 250);
    return () => clearTimeout(t);
  }, [query]);

  const load = useCallback(async () => {
    const mine = ++seq.current;
    try {
      const res = await api.mangas({ q: debounced, filter: archived ? 'archived' : '', category });
      if (mine !== seq.current) return;
      setItems(favoritesOnly ? res.mangas.filter((m) => m.favorite) : res.mangas);
      setSort(res.sort);
      setError('');
      const names = await api.categories().then(
        (c) => c.categories.map((x) => x.name),
        () => null,
      );
      if (mine !== seq.current) return;
      if (names) {
        setCategories(names);
      } else if (!category && !debounced) {
        const seen = new Set<string>();
        for (const m of res.mangas) for (const c of m.categories ?? []) seen.add(c);
        setCategories([...seen].sort((a, b) => a.localeCompare(b, 'fr')));
      }
    } catch (err) {
      if (mine !== seq.current) return;
      const text = messageOf(err, 'Impossible de charger la bibliothèque');
      setError(text);
      toast.error(text);
    }
  }, [debounced, archived, category, favoritesOnly]);

  const changeSort = async (next: LibrarySort) => {
    const before = sort;
    setSort(next);
    try {
      await api.setLibrarySort(next);
      await load();
    } catch (err) {
      setSort(before);
      toast.error(messageOf(err, 'Impossible d’enregistrer le tri.'));
    }
  };

  useEffect(() => {
    void load();
  }, [load]);
  useLiveEvents(() => void load());
  useOnVisible(() => void load());

  return (
    <section class="library">
      <div class="screen-head">
        <h1>Bibliothèque</h1>
        {items && (
          <p class="muted small">
            {items.length} série{items.length > 1 ? 's' : ''}
          </p>
        )}
        <button type="button" class="btn btn-small import-open" onClick={() => setImporting(true)}>
          Importer
        </button>
      </div>
      {importing && <ImportDialog onClose={() => setImporting(false)} onImported={() => void load()} />}
      <div class="toolbar">
        <input
          type="search"
          class="search"
          placeholder="Rechercher dans ma bibliothèque"
          aria-label="Rechercher dans ma bibliothèque"
          value={query}
          onInput={(e) => setQuery(e.currentTarget.value)}
        />
        <label class="sort">
          <span>Trier par</span>
          <select
            aria-label="Trier la bibliothèque"
            value={sort}
            disabled={!!debounced}
            onChange={(e) => void changeSort(e.currentTarget.value as LibrarySort)}
          >
            {(Object.keys(sortLabels) as LibrarySort[]).map((k) => (
              <option key={k} value={k}>
                {sortLabels[k]}
              </option>
            ))}
          </select>
        </label>
        <div class="chips" role="group" aria-label="Filtres">
          <button
            type="button"
            class={!archived ? 'chip active' : 'chip'}
            aria-pressed={!archived}
            onClick={() => setArchived(false)}
          >
            En rayon
          </button>
          <button
            type="button"
            class={archived ? 'chip active' : 'chip'}
            aria-pressed={archived}
            onClick={() => setArchived(true)}
          >
            Archivées
          </button>
          <button
            type="button"
            class={favoritesOnly ? 'chip active' : 'chip'}
            aria-pressed={favoritesOnly}
            onClick={() => setFavoritesOnly(!favoritesOnly)}
          >
            Favoris
          </button>
          {categories.map((c) => (
            <button
              key={c}
              type="button"
              class={category === c ? 'chip active' : 'chip'}
              aria-pressed={category === c}
              onClick={() => setCategory(category === c ? '' : c)}
            >
              {c}
            </button>
          ))}
        </div>
      </div>
      {error && !items && <p class="form-error">{error}</p>}
      {!items && !error && <p class="muted">Chargement…</p>}
      {items && items.length === 0 && !debounced && !archived && !category && !favoritesOnly && (
        <OnboardingGuide onRescanned={() => void load()} />
      )}
      {items && items.length === 0 && (debounced || archived || category || favoritesOnly) && (
        <p class="empty">
          {debounced
            ? `Aucune série ne correspond à « ${debounced} ».`
            : archived
              ? 'Aucune série archivée.'
              : favoritesOnly
                ? 'Aucun favori ici.'
                : 'Ta bibliothèque est vide pour l’instant.'}
        </p>
      )}
      {items && items.length > 0 && (
        <VirtualGrid
          class="grid"
          label="Séries"
          items={items}
          itemKey={(m) => m.id}
          renderItem={(m) => <SeriesCard item={m} />}
          rememberAs="library"
        />
      )}
    </section>
  );
}

function SeriesCard({ item }: { item: MangaListItem }) {
  const inProgress = item.progress && !item.is_completed;
  return (
    <Link href={`/manga/${item.id}`} class="card" data-manga-id={item.id}>
      <div class="card-cover">
        <Cover url={item.cover_url} title={item.title} />
        {item.unread_count ? <span class="badge">{item.unread_count}</span> : null}
        {item.is_completed && <span class="badge badge-done">Lu</span>}
        {inProgress && <span class="card-progress" aria-hidden="true" />}
      </div>
      <span class="card-title">{item.title}</span>
      {item.author && <span class="card-sub">{item.author}</span>}
    </Link>
  );
}
