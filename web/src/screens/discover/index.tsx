// What is popular on every source right now, one block per source, with the
// adult filter's state and a way to change it.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, messageOf, type PopularResponse } from '../../api';
import { SourceBlock } from '../../components/catalogue';
import { useOnVisible } from '../../hooks/use-visible';
import { toast } from '../../lib/toast-store';
import { Link } from '../../navigation';

export function DiscoverScreen() {
  const [data, setData] = useState<PopularResponse | null>(null);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);
  const [waking, setWaking] = useState('');
  const seq = useRef(0);

  const load = useCallback(async () => {
    const mine = ++seq.current;
    setLoading(true);
    try {
      const res = await api.popular();
      if (mine !== seq.current) return;
      setData(res);
      setError('');
    } catch (err) {
      if (mine !== seq.current) return;
      setError(messageOf(err, 'Impossible de charger les titres du moment'));
    } finally {
      if (mine === seq.current) setLoading(false);
    }
  }, []);

  useEffect(() => void load(), [load]);
  useOnVisible(() => {
    if (!loading) void load();
  });

  const wake = async (id: string, name: string) => {
    setWaking(id);
    try {
      await api.wakeSource(id);
      toast.success(`« ${name} » sera de nouveau interrogée.`);
      await load();
    } catch (err) {
      toast.error(messageOf(err, `Impossible de réveiller « ${name} »`));
    } finally {
      setWaking('');
    }
  };

  return (
    <section class="discover">
      <div class="screen-head">
        <h1>Manga du moment</h1>
        {data && (
          <button type="button" class="btn btn-small" disabled={loading} onClick={() => void load()}>
            {loading ? 'Actualisation…' : 'Actualiser'}
          </button>
        )}
      </div>
      {data && <AdultNotice active={data.adult_filter_active} />}
      {!data && loading && (
        <p class="block-state muted" role="status">
          <span class="spinner" aria-hidden="true" />
          Chargement des titres du moment…
        </p>
      )}
      {error && (
        <div class="block-trouble">
          <p class="form-error" role="alert">
            {error}
          </p>
          <button type="button" class="btn btn-small" disabled={loading} onClick={() => void load()}>
            Réessayer
          </button>
        </div>
      )}
      {data && data.results.length === 0 && (
        <p class="empty">
          Aucune source ne propose de titres du moment pour l’instant. Ajoute des sources dans les{' '}
          <Link href="/settings#sources">réglages</Link>.
        </p>
      )}
      {data?.results.map((b) => (
        <SourceBlock
          key={b.provider_id}
          id={b.provider_id}
          name={b.provider_name}
          language={b.provider_language}
          status={{ kind: 'done', block: b }}
          busy={waking === b.provider_id || loading}
          onWake={() => void wake(b.provider_id, b.provider_name)}
          onRetry={() => void load()}
        />
      ))}
    </section>
  );
}

function AdultNotice({ active }: { active: boolean }) {
  return (
    <p class={`notice small ${active ? 'tone-ok' : 'tone-warn'}`} data-testid="adult-filter" data-active={active}>
      {active
        ? 'Filtre +18 actif : les sources et les titres pour adultes sont masqués. '
        : 'Contenu adulte affiché : le filtre +18 est coupé. '}
      <Link href="/settings#sources-adult">
        {active ? 'Changer dans les réglages' : 'Le réactiver dans les réglages'}
      </Link>
    </p>
  );
}
