// Searching every source at once: one request per source, each block shown
// as soon as its source answers, in the user's source order. The query
// lives in the address so back, forward and reload repeat the search.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import { api, messageOf, type Provider, type SearchResult } from '../../api';
import { SourceBlock, type BlockStatus } from '../../components/catalogue';
import { searchPath, searchQuery, searchTargets } from '../../lib/sources';
import { toast } from '../../lib/toast-store';
import { Link, useNavigate } from '../../navigation';

interface SearchState {
  /** The query these blocks answer. */
  query: string;
  targets: Provider[] | null;
  blocks: Record<string, BlockStatus>;
  error: string;
}

const idle: SearchState = { query: '', targets: null, blocks: {}, error: '' };

/** The per-source search of `query`; `run` repeats it. */
function useSourceSearch(query: string, run: number) {
  const [state, setState] = useState<SearchState>(idle);
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const current = useRef<AbortController | null>(null);

  const ask = useCallback(
    (id: string, ctl: AbortController) => {
      const set = (status: BlockStatus) => {
        if (ctl.signal.aborted) return;
        setState((s) => ({ ...s, blocks: { ...s.blocks, [id]: status } }));
      };
      set({ kind: 'loading' });
      return api.search(query, id, ctl.signal).then(
        (res) => {
          const block: SearchResult = res.results.find((b) => b.provider_id === id) ??
            res.results[0] ?? { provider_id: id, provider_name: id, mangas: [] };
          set({ kind: 'done', block });
        },
        (err) => set({ kind: 'failed', message: messageOf(err, 'La source n’a pas répondu.') }),
      );
    },
    [query],
  );

  useEffect(() => {
    current.current?.abort();
    if (!query) {
      setState(idle);
      return;
    }
    const ctl = new AbortController();
    current.current = ctl;
    setState({ query, targets: null, blocks: {}, error: '' });
    (async () => {
      let targets: Provider[];
      try {
        const [sources, hidden, order] = await Promise.all([
          api.sources(),
          api.hiddenSources().catch(() => ({ hidden: [] as string[] })),
          api.sourceOrder().catch(() => ({ order: [] as string[] })),
        ]);
        targets = searchTargets(sources.providers, hidden.hidden, order.order);
      } catch (err) {
        if (ctl.signal.aborted) return;
        const text = messageOf(err, 'Impossible de lister les sources');
        setState({ ...idle, query, error: text });
        toast.error(text);
        return;
      }
      if (ctl.signal.aborted) return;
      setState({
        query,
        targets,
        blocks: Object.fromEntries(targets.map((t) => [t.id, { kind: 'loading' } as BlockStatus])),
        error: '',
      });
      // All at once: a slow source never holds up the others.
      for (const t of targets) void ask(t.id, ctl);
    })();
    return () => ctl.abort();
  }, [query, run, ask]);

  const withBusy = async (id: string, work: () => Promise<void>) => {
    setBusy((b) => new Set(b).add(id));
    try {
      await work();
    } finally {
      setBusy((b) => {
        const next = new Set(b);
        next.delete(id);
        return next;
      });
    }
  };

  const retry = (id: string) => {
    const ctl = current.current;
    if (ctl) void withBusy(id, () => ask(id, ctl));
  };

  const wake = (id: string, name: string) =>
    withBusy(id, async () => {
      try {
        await api.wakeSource(id);
      } catch (err) {
        toast.error(messageOf(err, `Impossible de réveiller « ${name} »`));
        return;
      }
      const ctl = current.current;
      if (ctl) await ask(id, ctl);
    });

  return { ...state, busy, retry, wake };
}

export function SearchScreen() {
  const loc = useLocation();
  const navigate = useNavigate();
  const query = searchQuery(loc.query);
  const [text, setText] = useState(query);
  const [run, setRun] = useState(0);
  const search = useSourceSearch(query, run);

  // Back and forward change the address: the field follows it.
  useEffect(() => setText(query), [query]);

  const submit = (e: Event) => {
    e.preventDefault();
    const q = text.trim();
    if (!q) return;
    if (q === query) setRun((r) => r + 1);
    else navigate(searchPath(q));
  };

  const blocks = search.targets?.map((t) => search.blocks[t.id]) ?? [];
  const pending = blocks.filter((b) => !b || b.kind === 'loading').length;
  const found = blocks.reduce((n, b) => n + (b && b.kind === 'done' && !b.block.error ? b.block.mangas.length : 0), 0);

  return (
    <section class="search-screen">
      <h1>Recherche</h1>
      <form class="search-form" role="search" onSubmit={submit}>
        <label class="visually-hidden" for="search-field">
          Titre à rechercher
        </label>
        <input
          id="search-field"
          type="search"
          name="q"
          placeholder="Un titre, dans ta bibliothèque et tes sources"
          autocomplete="off"
          enterKeyHint="search"
          autoFocus={!query}
          value={text}
          onInput={(e) => setText(e.currentTarget.value)}
        />
        <button type="submit" class="btn btn-primary">
          Rechercher
        </button>
      </form>

      {!query && (
        <p class="muted">
          Cherche un titre dans ta bibliothèque et dans toutes tes sources en même temps. Les sources se règlent dans
          les <Link href="/settings#sources">réglages</Link>.
        </p>
      )}
      {query && search.error && (
        <p class="form-error" role="alert">
          {search.error}
        </p>
      )}
      {query && !search.targets && !search.error && <p class="muted">Recherche…</p>}
      {search.targets && (
        <p class="search-summary muted small" role="status">
          {pending > 0
            ? `Recherche de « ${query} » dans ${search.targets.length} source${search.targets.length > 1 ? 's' : ''}…`
            : found > 0
              ? `${found} résultat${found > 1 ? 's' : ''} pour « ${query} ».`
              : `Aucun résultat pour « ${query} ».`}
        </p>
      )}
      <div class="search-results" data-query={search.query} data-pending={search.targets ? pending : undefined}>
        {search.targets?.map((t) => (
          <SourceBlock
            key={t.id}
            id={t.id}
            name={t.name}
            language={t.language}
            status={search.blocks[t.id] ?? { kind: 'loading' }}
            busy={search.busy.has(t.id)}
            onRetry={() => search.retry(t.id)}
            onWake={() => void search.wake(t.id, t.name)}
          />
        ))}
      </div>
    </section>
  );
}
