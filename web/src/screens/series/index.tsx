import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { api, messageOf, type Bookmark, type ChapterItem, type MangaDetail } from '../../api';
import { Cover } from '../../components/cover';
import { Description } from '../../components/description';
import { Dialog } from '../../components/dialog';
import { useInactivityReturn } from '../../hooks/use-inactivity';
import { useOnVisible } from '../../hooks/use-visible';
import {
  chapterSortLabels,
  chapterState,
  firstChapter,
  readChapterSort,
  readingOrder,
  readingSummary,
  sortChapters,
  writeChapterSort,
  type ChapterSort,
} from '../../lib/chapters';
import { frenchDate, statusLabel } from '../../lib/format';
import { toast } from '../../lib/toast-store';
import { Link, useNavigate } from '../../navigation';
import { readerPath } from '../../routes';
import { saveWith } from './editing';
import { FollowActions } from './follow';
import { SeriesActions } from './manage';

export function SeriesScreen({ id }: { id: number }) {
  const navigate = useNavigate();
  const [detail, setDetail] = useState<MangaDetail | null>(null);
  const [error, setError] = useState('');
  const [bookmarks, setBookmarks] = useState<Bookmark[]>([]);

  const load = useCallback(async () => {
    try {
      const d = await api.manga(id);
      setDetail(d);
      setError('');
    } catch (err) {
      setError(messageOf(err, 'Impossible de charger ce manga.'));
    }
  }, [id]);

  const loadBookmarks = useCallback(async () => {
    try {
      setBookmarks((await api.bookmarks(id)).bookmarks);
    } catch {
      setBookmarks([]);
    }
  }, [id]);

  useEffect(() => {
    void load();
    void loadBookmarks();
  }, [load, loadBookmarks]);
  useOnVisible(() => {
    void load();
    void loadBookmarks();
  });
  useInactivityReturn(() => navigate('/'));

  useEffect(() => {
    if (detail) document.title = `${detail.title} · Korvel`;
  }, [detail?.title]);

  if (error && !detail) {
    return (
      <section class="series">
        <p class="form-error" role="alert">
          {error}
        </p>
        <Link href="/" class="btn">
          Aller à ma bibliothèque
        </Link>
      </section>
    );
  }
  if (!detail) return <p class="muted">Chargement…</p>;
  return <SeriesView detail={detail} bookmarks={bookmarks} reload={load} reloadBookmarks={loadBookmarks} />;
}

interface ViewProps {
  detail: MangaDetail;
  bookmarks: Bookmark[];
  reload: () => Promise<void>;
  reloadBookmarks: () => Promise<void>;
}

function SeriesView({ detail, bookmarks, reload, reloadBookmarks }: ViewProps) {
  const navigate = useNavigate();
  const [restartOpen, setRestartOpen] = useState(false);
  // A new cover keeps its address: a changing query makes the browser fetch it again.
  const [coverVersion, setCoverVersion] = useState(0);
  const summary = readingSummary(detail.chapters, detail.progress?.chapter_id);
  const progress = detail.progress;
  const first = firstChapter(detail.chapters);

  const resume = () => {
    if (progress) navigate(readerPath(detail.id, progress.chapter_id, progress.page_index));
  };

  return (
    <article class="series">
      <header class="series-head">
        <div class="series-cover">
          <Cover
            key={coverVersion}
            url={detail.cover_url && coverVersion ? `${detail.cover_url}?v=${coverVersion}` : detail.cover_url}
            title={detail.title}
            eager
          />
        </div>
        <div class="series-info">
          <h1 class="series-title">{detail.title}</h1>
          {detail.folder_title && <p class="muted small">Dossier : {detail.folder_title}</p>}
          <Facts detail={detail} />
        </div>
      </header>

      {detail.description && <Description text={detail.description} />}

      {summary && (
        <div class="summary" title={summary.hint}>
          <div
            class="summary-bar"
            role="progressbar"
            aria-label={summary.hint}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={summary.percent}
          >
            <span style={{ width: `${summary.percent}%` }} />
          </div>
          <span class="summary-label">{summary.label}</span>
        </div>
      )}

      <div class="series-actions">
        {!progress && first && (
          <button
            type="button"
            class="btn btn-primary btn-large"
            onClick={() => navigate(readerPath(detail.id, first.id, 0))}
          >
            Commencer la lecture
          </button>
        )}
        {progress && (
          <button
            type="button"
            class="btn btn-primary btn-large"
            onClick={() => (detail.is_completed ? setRestartOpen(true) : resume())}
          >
            {detail.is_completed ? 'Relire' : 'Reprendre la lecture'}
          </button>
        )}
        {progress?.chapter_key && !detail.is_completed && (
          <span class="muted small">
            Chapitre {progress.chapter_key}, page {progress.page_index + 1}
            {progress.device_name ? ` — sur « ${progress.device_name} »` : ''}
          </span>
        )}
      </div>

      <FollowActions detail={detail} reload={reload} />
      <SeriesActions
        detail={detail}
        reload={reload}
        onCoverChanged={() => {
          setCoverVersion((v) => v + 1);
          void reload();
        }}
      />

      {restartOpen && (
        <Dialog title="Manga terminé" onClose={() => setRestartOpen(false)}>
          <p>Tu as terminé ce manga. Veux-tu le relire depuis le début ?</p>
          <div class="dialog-actions">
            <button
              type="button"
              class="btn btn-primary"
              onClick={() => {
                setRestartOpen(false);
                if (first) navigate(readerPath(detail.id, first.id, 0));
              }}
            >
              Relire depuis le début
            </button>
            <button
              type="button"
              class="btn"
              onClick={() => {
                setRestartOpen(false);
                resume();
              }}
            >
              Reprendre où j'en étais
            </button>
          </div>
        </Dialog>
      )}

      <Bookmarks mangaId={detail.id} bookmarks={bookmarks} reload={reloadBookmarks} />

      {detail.chapters.length > 0 && <PositionForm detail={detail} reload={reload} />}

      <Chapters detail={detail} reload={reload} />
    </article>
  );
}

function Facts({ detail }: { detail: MangaDetail }) {
  const people = [detail.author, detail.artist && detail.artist !== detail.author ? detail.artist : '']
    .filter(Boolean)
    .join(' · ');
  const latest = frenchDate(detail.latest_chapter_at);
  const added = frenchDate(detail.added_at);
  return (
    <dl class="facts">
      {people && (
        <>
          <dt>Auteur</dt>
          <dd>{people}</dd>
        </>
      )}
      {detail.status && (
        <>
          <dt>Statut</dt>
          <dd>{statusLabel(detail.status)}</dd>
        </>
      )}
      {detail.source && (
        <>
          <dt>Source</dt>
          <dd>
            {detail.source.name}
            {detail.source.language ? ` (${detail.source.language})` : ''}
          </dd>
        </>
      )}
      <dt>Chapitres</dt>
      <dd>
        {detail.chapter_count}
        {detail.volume_count ? ` · ${detail.volume_count} volume${detail.volume_count > 1 ? 's' : ''}` : ''}
      </dd>
      {latest && (
        <>
          <dt>Dernier chapitre</dt>
          <dd>{latest}</dd>
        </>
      )}
      {added && (
        <>
          <dt>Ajouté le</dt>
          <dd>{added}</dd>
        </>
      )}
      {detail.genres && detail.genres.length > 0 && (
        <>
          <dt>Genres</dt>
          <dd class="tags">
            {detail.genres.map((g) => (
              <span key={g} class="tag">
                {g}
              </span>
            ))}
          </dd>
        </>
      )}
      {detail.categories && detail.categories.length > 0 && (
        <>
          <dt>Catégories</dt>
          <dd class="tags">
            {detail.categories.map((c) => (
              <span key={c} class="tag">
                {c}
              </span>
            ))}
          </dd>
        </>
      )}
    </dl>
  );
}

function Bookmarks({
  mangaId,
  bookmarks,
  reload,
}: {
  mangaId: number;
  bookmarks: Bookmark[];
  reload: () => Promise<void>;
}) {
  if (bookmarks.length === 0) return null;
  const remove = async (b: Bookmark) => {
    try {
      await api.deleteBookmark(b.id);
      await reload();
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de supprimer le signet.'));
    }
  };
  return (
    <section class="bookmarks">
      <h2>Signets</h2>
      <ul>
        {bookmarks.map((b) => (
          <li key={b.id} class="bookmark">
            <Link href={`/reader/${mangaId}/${b.chapter_id}?rpage=${b.real_page}&rtotal=${b.real_total}`}>
              🔖 Chapitre {b.chapter_key || String(b.chapter_id)} — page {b.real_page}
            </Link>
            <span class="muted small">{b.created_at.slice(0, 10)}</span>
            <button type="button" class="icon-btn" aria-label="Supprimer le signet" onClick={() => remove(b)}>
              ✕
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function PositionForm({ detail, reload }: { detail: MangaDetail; reload: () => Promise<void> }) {
  const [open, setOpen] = useState(false);
  const ordered = useMemo(() => readingOrder(detail.chapters), [detail.chapters]);
  const initialChapter = detail.progress?.chapter_id ?? ordered[0].id;
  const [chapterId, setChapterId] = useState(initialChapter);
  const [page, setPage] = useState(String((detail.progress?.page_index ?? 0) + 1));
  const [sending, setSending] = useState(false);

  useEffect(() => {
    if (!open) return;
    setChapterId(detail.progress?.chapter_id ?? ordered[0].id);
    setPage(String((detail.progress?.page_index ?? 0) + 1));
  }, [open]);

  const chapter = detail.chapters.find((c) => c.id === chapterId);
  const submit = async (e: Event) => {
    e.preventDefault();
    const n = Number(page);
    if (!Number.isInteger(n) || n < 1) return;
    await saveWith(setSending, 'Impossible de définir la progression.', async () => {
      await api.setPosition(detail.id, chapterId, n);
      await reload();
      toast.success('Position de lecture enregistrée.');
      setOpen(false);
    });
  };

  if (!open) {
    return (
      <button type="button" class="link-btn position-toggle" onClick={() => setOpen(true)}>
        J'ai déjà lu ailleurs — définir ma position
      </button>
    );
  }
  return (
    <form class="position-form" onSubmit={submit}>
      <h2>Définir ma position</h2>
      <p class="muted small">
        Tout ce qui précède le chapitre choisi sera marqué comme lu, et tout ce qui suit comme non lu.
      </p>
      <label class="field">
        <span>Chapitre</span>
        <select
          aria-label="Chapitre"
          value={String(chapterId)}
          onChange={(e) => setChapterId(Number(e.currentTarget.value))}
        >
          {ordered.map((c) => (
            <option key={c.id} value={String(c.id)}>
              {c.chapter_key} ({c.page_count} pages)
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>Page</span>
        <input
          type="number"
          aria-label="Page"
          inputMode="numeric"
          min={1}
          max={chapter && chapter.page_count > 0 ? chapter.page_count : undefined}
          value={page}
          onInput={(e) => setPage(e.currentTarget.value)}
        />
      </label>
      <div class="row">
        <button type="submit" class="btn btn-primary" disabled={sending}>
          Valider
        </button>
        <button type="button" class="btn" onClick={() => setOpen(false)}>
          Annuler
        </button>
      </div>
    </form>
  );
}

function Chapters({ detail, reload }: { detail: MangaDetail; reload: () => Promise<void> }) {
  const [mode, setMode] = useState<ChapterSort>(() => readChapterSort(localStorage));
  const rows = useMemo(() => sortChapters(detail.chapters, mode), [detail.chapters, mode]);

  const changeMode = (m: ChapterSort) => {
    writeChapterSort(localStorage, m);
    setMode(m);
  };

  return (
    <section class="chapters">
      <div class="chapters-head">
        <h2>Chapitres</h2>
        <label class="sort">
          <span class="visually-hidden">Ordre des chapitres</span>
          <select value={mode} onChange={(e) => changeMode(e.currentTarget.value as ChapterSort)}>
            {(['source', 'desc', 'asc'] as const).map((m) => (
              <option key={m} value={m}>
                {chapterSortLabels[m]}
              </option>
            ))}
          </select>
        </label>
      </div>
      {rows.length === 0 ? (
        <p class="empty">Aucun chapitre.</p>
      ) : (
        <ol class="chapter-list">
          {rows.map((c) => (
            <ChapterRow key={c.id} mangaId={detail.id} chapter={c} reload={reload} />
          ))}
        </ol>
      )}
    </section>
  );
}

function ChapterRow({
  mangaId,
  chapter,
  reload,
}: {
  mangaId: number;
  chapter: ChapterItem;
  reload: () => Promise<void>;
}) {
  const state = chapterState(chapter);
  const [busy, setBusy] = useState(false);

  const toggleRead = () =>
    saveWith(
      setBusy,
      chapter.read ? 'Impossible de marquer ce chapitre comme non lu' : 'Impossible de marquer ce chapitre comme lu',
      async () => {
        await api.setChapterRead(chapter.id, !chapter.read);
        await reload();
      },
    );

  const remove = async () => {
    if (!window.confirm('Supprimer ce chapitre ?')) return;
    await saveWith(setBusy, 'Impossible de supprimer ce chapitre.', async () => {
      await api.deleteChapter(chapter.id);
      toast.success(`Chapitre ${chapter.chapter_key} supprimé.`);
      await reload();
    });
  };

  const readLabel = chapter.read ? 'Marquer comme non lu' : 'Marquer comme lu';
  return (
    <li class={`chapter chapter-${state}`} data-chapter-id={chapter.id} data-state={state}>
      <Link href={readerPath(mangaId, chapter.id, 0)} class="chapter-open">
        <span class="chapter-name">
          Chapitre {chapter.chapter_key}
          {chapter.title ? <span class="chapter-title"> — {chapter.title}</span> : null}
        </span>
        <span class="chapter-pages muted small">
          {chapter.page_count} pages
          {state === 'in-progress' && chapter.page_index !== undefined ? ` · page ${chapter.page_index + 1}` : ''}
        </span>
      </Link>
      <button
        type="button"
        class={chapter.read ? 'icon-btn read-toggle on' : 'icon-btn read-toggle'}
        aria-label={readLabel}
        title={readLabel}
        disabled={busy}
        onClick={toggleRead}
      >
        ✓
      </button>
      <button
        type="button"
        class="icon-btn danger"
        aria-label="Supprimer ce chapitre"
        title="Supprimer ce chapitre"
        disabled={busy}
        onClick={remove}
      >
        <svg width="18" height="18" aria-hidden="true">
          <use href="/icons.svg#trash" />
        </svg>
      </button>
    </li>
  );
}
