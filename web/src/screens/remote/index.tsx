// A series on a source: its facts and chapter list, what the library
// already holds of it (the series of the same title, the chapters of the
// same numbers), and its chapters' downloads: one, a selection or every
// missing one, each chapter showing live where it stands.
import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { api, ApiError, messageOf, type MangaListItem, type RemoteChapter, type RemoteMangaDetail } from '../../api';
import { Cover } from '../../components/cover';
import { Description } from '../../components/description';
import { useDownloadQueue } from '../../hooks/use-downloads';
import { batchText, canDownload, chapterDownloads, jobProgress, type ChapterDownload } from '../../lib/downloads';
import { statusLabel } from '../../lib/format';
import { toast } from '../../lib/toast-store';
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
  // Until the library was looked at, "missing" chapters are not known.
  const [libraryChecked, setLibraryChecked] = useState(false);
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
  const downloadable = providerId !== localProviderId;
  const queue = useDownloadQueue(false, downloadable);
  const jobs = queue.jobs;
  // Each finished download of this series brings its chapter into the library.
  const finished = useMemo(
    () =>
      (jobs ?? []).filter((j) => j.status === 'completed' && j.provider_id === providerId && j.manga_title === title)
        .length,
    [jobs, providerId, title],
  );

  useEffect(() => {
    if (title) document.title = `${title} · Korvel`;
  }, [title]);
  useEffect(() => {
    if (!title) return;
    let live = true;
    (async () => {
      try {
        const found = findLibrarySeries((await api.mangas({ q: title })).mangas, title);
        if (!found) return;
        const own = await api.manga(found.id);
        if (live) setLibrary({ series: found, numbers: libraryNumbers(own.chapters) });
      } catch {
        // Without the library side the page still shows the source's series.
      } finally {
        if (live) setLibraryChecked(true);
      }
    })();
    return () => {
      live = false;
    };
  }, [title, finished]);

  const states = useMemo(
    () =>
      detail && jobs
        ? chapterDownloads(detail.chapters, jobs, providerId, title, (c) =>
            library ? inLibrary(c, library.numbers) : false,
          )
        : new Map<string, ChapterDownload>(),
    [detail, jobs, providerId, title, library],
  );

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
        {downloadable && queue.error && !jobs && (
          <p class="form-error" role="alert">
            {queue.error}
          </p>
        )}
        {detail.chapters.length === 0 ? (
          <p class="empty">Cette source ne propose aucun chapitre pour ce manga.</p>
        ) : downloadable ? (
          <DownloadableChapters
            providerId={providerId}
            remoteMangaId={remoteMangaId}
            chapters={detail.chapters}
            states={states}
            ready={jobs !== null && libraryChecked}
            isMine={(c) => (library ? inLibrary(c, library.numbers) : false)}
            onQueued={() => void queue.reload()}
          />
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

/** The chapter list of a source's series with its download controls. */
function DownloadableChapters({
  providerId,
  remoteMangaId,
  chapters,
  states,
  ready,
  isMine,
  onQueued,
}: {
  providerId: string;
  remoteMangaId: string;
  chapters: RemoteChapter[];
  states: Map<string, ChapterDownload>;
  /** The queue has been read: until then nothing is offered, so nothing is asked twice. */
  ready: boolean;
  isMine: (c: RemoteChapter) => boolean;
  onQueued: () => void;
}) {
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [sending, setSending] = useState(false);

  const open = (c: RemoteChapter) => ready && canDownload(states.get(c.remote_id));
  const missing = chapters.filter(open).map((c) => c.remote_id);
  // A chosen chapter that got queued (here or elsewhere) leaves the selection.
  const selection = [...picked].filter((id) => missing.includes(id));

  const toggle = (id: string, on: boolean) => {
    const next = new Set(picked);
    if (on) next.add(id);
    else next.delete(id);
    setPicked(next);
  };

  const one = async (c: RemoteChapter) => {
    setSending(true);
    try {
      await api.download(providerId, remoteMangaId, c.remote_id);
      toast.success(`${chapterLabel(c)} mis en file.`);
      toggle(c.remote_id, false);
      onQueued();
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de mettre ce chapitre en file'));
    } finally {
      setSending(false);
    }
  };

  const many = async (ids: string[]) => {
    // An empty list would ask for the whole series.
    if (ids.length === 0) return;
    setSending(true);
    try {
      const r = await api.downloadBatch(providerId, remoteMangaId, ids);
      (r.failed ? toast.error : toast.success)(batchText(r.queued, r.skipped, r.failed));
      setPicked(new Set());
      onQueued();
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de mettre ces chapitres en file'));
    } finally {
      setSending(false);
    }
  };

  return (
    <>
      <div class="download-tools" role="group" aria-label="Téléchargement">
        <button
          type="button"
          class="btn btn-primary btn-small"
          disabled={sending || missing.length === 0}
          onClick={() => void many(missing)}
        >
          Télécharger les chapitres manquants{missing.length > 0 ? ` (${missing.length})` : ''}
        </button>
        <button
          type="button"
          class="btn btn-small"
          disabled={sending || selection.length === 0}
          onClick={() => void many(selection)}
        >
          Télécharger la sélection{selection.length > 0 ? ` (${selection.length})` : ''}
        </button>
        <Link href="/downloads" class="small">
          Voir les téléchargements
        </Link>
      </div>
      <ol class="chapter-list">
        {chapters.map((c) => {
          const d = states.get(c.remote_id);
          const state = d?.state ?? (isMine(c) ? 'library' : 'none');
          const label = chapterLabel(c);
          const free = open(c);
          return (
            <li
              key={c.remote_id}
              class={state === 'library' ? 'remote-chapter in-library' : 'remote-chapter'}
              data-remote-chapter-id={c.remote_id}
              data-in-library={state === 'library'}
              data-download-state={state}
            >
              {free ? (
                <label class="chapter-pick">
                  <input
                    type="checkbox"
                    checked={selection.includes(c.remote_id)}
                    onChange={(e) => toggle(c.remote_id, e.currentTarget.checked)}
                  />
                  <span class="chapter-name">{label}</span>
                </label>
              ) : (
                <span class="chapter-name">{label}</span>
              )}
              <span class="chapter-side">
                <ChapterTag d={d} state={state} />
                {free && (
                  <button
                    type="button"
                    class="btn btn-small"
                    disabled={sending}
                    aria-label={`Télécharger ${label}`}
                    onClick={() => void one(c)}
                  >
                    Télécharger
                  </button>
                )}
              </span>
            </li>
          );
        })}
      </ol>
    </>
  );
}

function ChapterTag({ d, state }: { d: ChapterDownload | undefined; state: ChapterDownload['state'] }) {
  switch (state) {
    case 'library':
      return <span class="tag tag-ok">dans la bibliothèque</span>;
    case 'queued':
      return <span class="tag">en file</span>;
    case 'running': {
      const p = d?.job ? jobProgress(d.job) : { percent: 0, text: '' };
      return (
        <>
          <span class="tag tag-busy">téléchargement{p.text ? ` ${p.text.replace(/ pages?$/, '')}` : '…'}</span>
          <span class="mini-bar" aria-hidden="true">
            <span style={{ width: `${p.percent}%` }} />
          </span>
        </>
      );
    }
    case 'failed':
      return (
        <span class="tag tag-error" title={d?.job?.error_message}>
          échec
        </span>
      );
    default:
      return null;
  }
}
