// Pieces shared by the search, popular and catalogue screens: a listed
// series and one source's block of results with its own state.
import type { ComponentChildren } from 'preact';
import type { RemoteManga, SearchResult } from '../../api';
import { blockKind, languageLabel, localProviderId, resultHref, retryText, sourcePath } from '../../lib/sources';
import { Link } from '../../navigation';
import { Cover } from '../cover';
import '../../styles/catalogue.css';

export function RemoteCard({ manga }: { manga: RemoteManga }) {
  return (
    <Link href={resultHref(manga)} class="card" data-provider-id={manga.provider_id} data-remote-id={manga.remote_id}>
      <div class="card-cover">
        <Cover url={manga.cover_url} title={manga.title} />
      </div>
      <span class="card-title">{manga.title}</span>
      {manga.author && <span class="card-sub">{manga.author}</span>}
    </Link>
  );
}

export type BlockStatus =
  { kind: 'loading' } | { kind: 'failed'; message: string } | { kind: 'done'; block: SearchResult };

interface BlockProps {
  id: string;
  name: string;
  language?: string;
  status: BlockStatus;
  /** Wakes a paused source (and asks it again). */
  onWake?: () => void;
  /** Asks an unavailable source again. */
  onRetry?: () => void;
  /** A wake or retry is running. */
  busy?: boolean;
}

/** One source's results: searching, its series, nothing found, paused or unavailable. */
export function SourceBlock({ id, name, language, status, onWake, onRetry, busy = false }: BlockProps) {
  const headingId = `source-block-${id}`;
  const count = status.kind === 'done' && !status.block.error ? status.block.mangas.length : null;
  return (
    <section
      class="source-block"
      aria-labelledby={headingId}
      aria-busy={status.kind === 'loading'}
      data-provider-id={id}
      data-state={status.kind === 'done' ? blockKind(status.block) : status.kind}
    >
      <div class="source-head">
        <h2 id={headingId}>
          {name}
          {language && <span class="tag">{languageLabel(language)}</span>}
          {count !== null && count > 0 && <span class="muted small source-count"> · {count}</span>}
        </h2>
        {id !== localProviderId && (
          <Link href={sourcePath(id)} class="source-browse small">
            Parcourir<span class="visually-hidden"> le catalogue de {name}</span>
          </Link>
        )}
      </div>
      <BlockBody status={status} onWake={onWake} onRetry={onRetry} busy={busy} />
    </section>
  );
}

function BlockBody({ status, onWake, onRetry, busy }: Omit<BlockProps, 'id' | 'name' | 'language'>) {
  if (status.kind === 'loading') {
    return (
      <p class="block-state" role="status">
        <span class="spinner" aria-hidden="true" />
        recherche…
      </p>
    );
  }
  if (status.kind === 'failed') {
    return (
      <Trouble label="source indisponible" retry={onRetry} retryLabel="Relancer" busy={busy}>
        {status.message}
      </Trouble>
    );
  }
  const b = status.block;
  switch (blockKind(b)) {
    case 'asleep': {
      const when = retryText(b.retry_at);
      return (
        <Trouble label={b.error || 'source en pause'} retry={onWake} retryLabel="Réessayer" busy={busy} tone="warn">
          {b.asleep_reason ? `Mise en pause : ${b.asleep_reason}.` : 'Mise en pause après plusieurs échecs.'}
          {when && ` Nouvel essai automatique ${when}.`}
        </Trouble>
      );
    }
    case 'unavailable':
      return (
        <Trouble label={b.error || 'source indisponible'} retry={onRetry} retryLabel="Relancer" busy={busy}>
          Elle n’a pas répondu à temps ; les autres sources ne sont pas touchées.
        </Trouble>
      );
    case 'empty':
      return <p class="block-state muted">Aucun résultat</p>;
    default:
      return (
        <ul class="shelf source-shelf">
          {b.mangas.map((m) => (
            <li key={m.remote_id}>
              <RemoteCard manga={m} />
            </li>
          ))}
        </ul>
      );
  }
}

function Trouble({
  label,
  children,
  retry,
  retryLabel,
  busy,
  tone = 'error',
}: {
  label: string;
  children: ComponentChildren;
  retry?: () => void;
  retryLabel: string;
  busy?: boolean;
  tone?: 'warn' | 'error';
}) {
  return (
    <div class={`block-trouble tone-${tone}`}>
      <p class="block-state">
        <span class={`state-pill tone-${tone}`}>{label}</span> <span class="muted small">{children}</span>
      </p>
      {retry && (
        <button type="button" class="btn btn-small" disabled={busy} onClick={retry}>
          {busy ? 'Un instant…' : retryLabel}
        </button>
      )}
    </div>
  );
}
