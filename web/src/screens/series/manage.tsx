import { useEffect, useMemo, useState } from 'preact/hooks';
import { api, messageOf, type MangaDetail, type PageItem, type RemoteManga } from '../../api';
import { Dialog } from '../../components/dialog';
import { readingOrder } from '../../lib/chapters';
import { statusLabel } from '../../lib/format';
import { localProviderId, remotePath } from '../../lib/sources';
import { toast } from '../../lib/toast-store';
import { Link, useNavigate } from '../../navigation';
import { addCategory, fieldLabels, saveWith, splitGenres, statusChoices } from './editing';
import './manage.css';

type Panel = 'info' | 'categories' | 'cover' | null;

/**
 * The series' own actions: favourite, archive, information, categories,
 * cover, more chapters from its source, deletion.
 */
export function SeriesActions({
  detail,
  reload,
  onCoverChanged,
}: {
  detail: MangaDetail;
  reload: () => Promise<void>;
  onCoverChanged: () => void;
}) {
  const navigate = useNavigate();
  // Flipped on success without reading the series again.
  const [favorite, setFavorite] = useState(detail.favorite);
  const [archived, setArchived] = useState(!!detail.archived);
  const [busy, setBusy] = useState(false);
  const [panel, setPanel] = useState<Panel>(null);
  useEffect(() => setFavorite(detail.favorite), [detail.favorite]);
  useEffect(() => setArchived(!!detail.archived), [detail.archived]);

  const run = (work: () => Promise<void>, failure: string) => saveWith(setBusy, failure, work);

  const toggleFavorite = () =>
    run(async () => {
      if (favorite) await api.unfavorite(detail.id);
      else await api.favorite(detail.id);
      toast.success(favorite ? 'Retiré des favoris.' : 'Ajouté aux favoris.');
      setFavorite(!favorite);
    }, 'Action impossible.');

  const toggleArchive = () =>
    run(async () => {
      if (archived) await api.unarchive(detail.id);
      else await api.archive(detail.id);
      toast.success(
        archived
          ? 'Série désarchivée : elle réapparaît dans la bibliothèque.'
          : 'Série archivée : rangée hors de la grille, rien n’est supprimé.',
      );
      setArchived(!archived);
    }, 'Impossible de modifier l’archivage.');

  const refresh = () =>
    run(async () => {
      const res = await api.refreshMetadata(detail.id);
      if (res.updated) {
        toast.success('Infos mises à jour.');
        await reload();
      } else {
        toast.info(
          res.reason === 'no_metadata'
            ? 'Source trouvée, mais elle ne publie aucune info sur ce manga.'
            : 'Aucune source ne connaît ce manga sous ce titre.',
        );
      }
    }, 'Impossible d’actualiser les infos.');

  const remove = () => {
    if (!window.confirm('Supprimer ce manga ?')) return;
    void run(async () => {
      await api.deleteManga(detail.id);
      toast.success(`« ${detail.title} » supprimé de la bibliothèque.`);
      navigate('/');
    }, 'Impossible de supprimer ce manga.');
  };

  return (
    <div class="series-manage" role="group" aria-label="Gérer la série">
      <button type="button" class="btn" aria-pressed={favorite} disabled={busy} onClick={toggleFavorite}>
        {favorite ? '★ Favori' : '☆ Ajouter aux favoris'}
      </button>
      <button type="button" class="btn" aria-pressed={archived} disabled={busy} onClick={toggleArchive}>
        {archived ? 'Désarchiver' : 'Archiver'}
      </button>
      <button type="button" class="btn" disabled={busy} onClick={() => setPanel('categories')}>
        Catégories
      </button>
      <button type="button" class="btn" disabled={busy} onClick={() => setPanel('info')}>
        Modifier les infos
      </button>
      <button type="button" class="btn" disabled={busy} onClick={refresh}>
        Actualiser les infos
      </button>
      {detail.chapters.length > 0 && (
        <button type="button" class="btn" disabled={busy} onClick={() => setPanel('cover')}>
          Choisir la couverture
        </button>
      )}
      {detail.source_ref && (
        <Link class="btn" href={remotePath(detail.source_ref.provider_id, detail.source_ref.remote_manga_id)}>
          Télécharger d'autres chapitres
        </Link>
      )}
      <button type="button" class="btn danger" disabled={busy} onClick={remove}>
        Supprimer ce manga
      </button>

      {panel === 'info' && <InfoEditor detail={detail} reload={reload} onClose={() => setPanel(null)} />}
      {panel === 'categories' && <CategoriesDialog detail={detail} reload={reload} onClose={() => setPanel(null)} />}
      {panel === 'cover' && (
        <CoverPicker
          detail={detail}
          onClose={() => setPanel(null)}
          onChosen={() => {
            onCoverChanged();
            setPanel(null);
          }}
        />
      )}
    </div>
  );
}

function CategoriesDialog({
  detail,
  reload,
  onClose,
}: {
  detail: MangaDetail;
  reload: () => Promise<void>;
  onClose: () => void;
}) {
  const [names, setNames] = useState<string[]>(detail.categories ?? []);
  const [ticked, setTicked] = useState<Set<string>>(new Set(detail.categories ?? []));
  const [fresh, setFresh] = useState('');
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    api
      .categories()
      .then((res) => {
        if (!live) return;
        setNames((mine) => res.categories.reduce((all, c) => addCategory(all, c.name).list, mine));
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const toggle = (name: string) => {
    const next = new Set(ticked);
    if (next.has(name)) next.delete(name);
    else next.add(name);
    setTicked(next);
  };

  const add = (e: Event) => {
    e.preventDefault();
    const { list, name } = addCategory(names, fresh);
    if (!name) return;
    setNames(list);
    setTicked(new Set([...ticked, name]));
    setFresh('');
  };

  const save = () =>
    saveWith(setSaving, 'Impossible d’enregistrer les catégories.', async () => {
      await api.setCategories(
        detail.id,
        names.filter((n) => ticked.has(n)),
      );
      toast.success('Catégories enregistrées.');
      await reload();
      onClose();
    });

  return (
    <Dialog title="Catégories" onClose={onClose}>
      {names.length === 0 && <p class="muted">Aucune catégorie pour l’instant.</p>}
      <ul class="category-choices">
        {names.map((n) => (
          <li key={n}>
            <label>
              <input type="checkbox" checked={ticked.has(n)} onChange={() => toggle(n)} /> {n}
            </label>
          </li>
        ))}
      </ul>
      <form class="row" onSubmit={add}>
        <input
          type="text"
          aria-label="Nouvelle catégorie"
          placeholder="Nouvelle catégorie…"
          value={fresh}
          onInput={(e) => setFresh(e.currentTarget.value)}
        />
        <button type="submit" class="btn">
          Ajouter
        </button>
      </form>
      <div class="dialog-actions">
        <button type="button" class="btn btn-primary" disabled={saving} onClick={save}>
          Enregistrer
        </button>
        <button type="button" class="btn" onClick={onClose}>
          Annuler
        </button>
      </div>
    </Dialog>
  );
}

interface Found {
  providerName: string;
  manga: RemoteManga;
}

function InfoEditor({
  detail,
  reload,
  onClose,
}: {
  detail: MangaDetail;
  reload: () => Promise<void>;
  onClose: () => void;
}) {
  const [title, setTitle] = useState(detail.title);
  const [author, setAuthor] = useState(detail.author ?? '');
  const [artist, setArtist] = useState(detail.artist ?? '');
  const [status, setStatus] = useState(detail.status || 'unknown');
  const [description, setDescription] = useState(detail.description ?? '');
  const [genres, setGenres] = useState((detail.genres ?? []).join(', '));
  const [saving, setSaving] = useState(false);
  const [query, setQuery] = useState(detail.title);
  const [found, setFound] = useState<Found[] | null>(null);
  const [searching, setSearching] = useState(false);
  const locked = detail.metadata_locked ?? [];

  const save = (e: Event) => {
    e.preventDefault();
    return saveWith(setSaving, 'Impossible d’enregistrer les informations.', async () => {
      await api.setMetadata(detail.id, { title, author, artist, status, description, genres: splitGenres(genres) });
      toast.success('Informations enregistrées — aucune source ne les remplacera.');
      await reload();
      onClose();
    });
  };

  const unlock = async (field: string) => {
    try {
      await api.setMetadata(detail.id, { unlock: [field] });
      toast.success('Ce champ redevient géré automatiquement.');
      await reload();
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de libérer ce champ.'));
    }
  };

  const provenance = async (source: '' | 'local') => {
    try {
      await api.setMetadata(detail.id, { source });
      toast.success(source ? 'Série marquée comme venant de ton dossier.' : 'Provenance remise à « inconnue ».');
      await reload();
    } catch (err) {
      toast.error(messageOf(err, 'Impossible d’enregistrer la provenance.'));
    }
  };

  const search = async (e: Event) => {
    e.preventDefault();
    if (!query.trim()) return;
    await saveWith(setSearching, 'La recherche a échoué.', async () => {
      const { results } = await api.search(query.trim());
      const list: Found[] = [];
      for (const block of results) {
        if (block.provider_id === localProviderId) continue;
        for (const m of block.mangas) list.push({ providerName: block.provider_name, manga: m });
      }
      setFound(list);
    });
  };

  const take = async (f: Found) => {
    try {
      const res = await api.metadataFromSource(detail.id, f.manga.provider_id, f.manga.remote_id);
      if (res.updated) {
        toast.success(`Infos reprises de « ${f.providerName} » — la provenance est retenue.`);
        await reload();
        onClose();
      } else {
        toast.info('Cette source ne publie aucune info sur ce manga.');
      }
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de reprendre les infos de cette source.'));
    }
  };

  const choices = statusChoices(status);
  return (
    <Dialog title="Modifier les infos" onClose={onClose}>
      <form class="info-editor" onSubmit={save}>
        <label class="field">
          <span>Titre</span>
          <input type="text" value={title} onInput={(e) => setTitle(e.currentTarget.value)} />
        </label>
        {detail.folder_title && <p class="muted small">Dossier : {detail.folder_title} (son nom ne change pas)</p>}
        <label class="field">
          <span>Auteur</span>
          <input type="text" value={author} onInput={(e) => setAuthor(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span>Artiste</span>
          <input type="text" value={artist} onInput={(e) => setArtist(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span>Statut</span>
          <select value={status} onChange={(e) => setStatus(e.currentTarget.value)}>
            {choices.map((s) => (
              <option key={s} value={s}>
                {statusLabel(s)}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span>Description</span>
          <textarea rows={4} value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span>Genres</span>
          <input
            type="text"
            placeholder="Séparés par des virgules"
            value={genres}
            onInput={(e) => setGenres(e.currentTarget.value)}
          />
        </label>
        <div class="dialog-actions">
          <button type="submit" class="btn btn-primary" disabled={saving}>
            Enregistrer
          </button>
          <button type="button" class="btn" onClick={onClose}>
            Annuler
          </button>
        </div>
      </form>

      {locked.length > 0 && (
        <section class="locked-fields">
          <h3>Saisis à la main</h3>
          <ul>
            {locked.map((f) => (
              <li key={f}>
                {fieldLabels[f] ?? f}{' '}
                <button type="button" class="link-btn" onClick={() => unlock(f)}>
                  Rendre à la gestion automatique ({fieldLabels[f] ?? f})
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}

      <section class="metadata-search">
        <h3>Reprendre les infos d’une source</h3>
        <form class="row" onSubmit={search}>
          <input
            type="search"
            aria-label="Titre à chercher dans les sources"
            value={query}
            onInput={(e) => setQuery(e.currentTarget.value)}
          />
          <button type="submit" class="btn" disabled={searching}>
            {searching ? 'Recherche…' : 'Chercher'}
          </button>
        </form>
        {found && found.length === 0 && <p class="muted">Aucun résultat dans les sources.</p>}
        {found && found.length > 0 && (
          <ul class="metadata-results">
            {found.map((f) => (
              <li key={`${f.manga.provider_id}/${f.manga.remote_id}`}>
                <button type="button" class="link-btn" onClick={() => take(f)}>
                  {f.manga.title}
                </button>
                <span class="muted small"> — {f.providerName}</span>
              </li>
            ))}
          </ul>
        )}
      </section>

      <section class="provenance">
        <h3>Provenance</h3>
        <div class="row">
          <button type="button" class="btn" onClick={() => provenance('local')}>
            Vient de mon dossier
          </button>
          <button type="button" class="btn" onClick={() => provenance('')}>
            Provenance inconnue
          </button>
        </div>
      </section>
    </Dialog>
  );
}

function CoverPicker({
  detail,
  onClose,
  onChosen,
}: {
  detail: MangaDetail;
  onClose: () => void;
  onChosen: () => void;
}) {
  const ordered = useMemo(() => readingOrder(detail.chapters), [detail.chapters]);
  const [chapterId, setChapterId] = useState(ordered[0]?.id ?? 0);
  const [pages, setPages] = useState<PageItem[] | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    setPages(null);
    api
      .chapterPages(chapterId)
      .then((res) => live && setPages(res.pages))
      .catch((err) => {
        if (!live) return;
        setPages([]);
        toast.error(messageOf(err, 'Impossible de charger les pages.'));
      });
    return () => {
      live = false;
    };
  }, [chapterId]);

  const choose = (p: PageItem) =>
    saveWith(setSaving, 'Impossible d’enregistrer la couverture.', async () => {
      await api.setCover(detail.id, p.id);
      toast.success('Couverture enregistrée.');
      onChosen();
    });

  return (
    <Dialog title="Choisir la couverture" onClose={onClose}>
      <label class="field">
        <span>Chapitre</span>
        <select value={String(chapterId)} onChange={(e) => setChapterId(Number(e.currentTarget.value))}>
          {ordered.map((c) => (
            <option key={c.id} value={String(c.id)}>
              Chapitre {c.chapter_key}
            </option>
          ))}
        </select>
      </label>
      {!pages && <p class="muted">Chargement…</p>}
      {pages && (
        <ul class="cover-pages">
          {pages.map((p) => (
            <li key={p.id}>
              <button
                type="button"
                class="cover-page"
                disabled={saving}
                aria-label={`Page ${p.index + 1} comme couverture`}
                onClick={() => choose(p)}
              >
                <img src={p.url} alt="" loading="lazy" />
                <span>Page {p.index + 1}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
