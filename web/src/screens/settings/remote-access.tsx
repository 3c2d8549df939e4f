import { useEffect, useState } from 'preact/hooks';
import { api, messageOf, type RemoteAccessStatus, type RemoteAlias } from '../../api';
import { QrCode } from '../../components/qr';
import { toast } from '../../lib/toast-store';

/** What the owner reads for each state, and what to do next. */
export const remoteAccessAdvice: Record<RemoteAccessStatus['state'], { title: string; next: string }> = {
  not_installed: {
    title: 'Tailscale n’est pas installé',
    next: 'Installe Tailscale sur cet ordinateur et sur ton téléphone, connecte-les au même compte, puis redémarre Korvel.',
  },
  not_logged_in: {
    title: 'Tailscale n’est pas connecté',
    next: 'Ouvre Tailscale et connecte-toi à ton compte, puis redémarre Korvel.',
  },
  no_serve: {
    title: 'Korvel n’est pas encore publié sur Tailscale',
    next: 'Tailscale est prêt : redémarre Korvel pour qu’il s’y publie.',
  },
  ready: {
    title: 'Accès à distance prêt',
    next: 'Tes appareils connectés à Tailscale ouvrent Korvel à l’adresse ci-dessous.',
  },
};

const copyText = async (text: string, done: string) => {
  try {
    await navigator.clipboard.writeText(text);
    toast.success(done);
  } catch {
    toast.error('Impossible de copier — sélectionne l’adresse et copie-la à la main.');
  }
};

/** The short name claimed on the short-link service, with its link and QR code. */
export function AliasField() {
  const [current, setCurrent] = useState<RemoteAlias | null>(null);
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    api.remoteAlias().then(
      (a) => {
        setCurrent(a);
        setText(a.alias);
      },
      (err) => setError(messageOf(err, 'Impossible de lire le lien court')),
    );
  }, []);

  const save = async (alias: string) => {
    setBusy(true);
    setError('');
    try {
      const a = await api.setRemoteAlias(alias);
      setCurrent(a);
      setText(a.alias);
      toast.success(a.alias ? 'Lien court réservé.' : 'Lien court supprimé.');
    } catch (err) {
      setError(messageOf(err, 'Impossible d’enregistrer le lien court'));
    } finally {
      setBusy(false);
    }
  };

  const submit = (e: Event) => {
    e.preventDefault();
    void save(text.trim().toLowerCase());
  };

  if (!current) {
    return error ? (
      <p class="form-error" role="alert">
        {error}
      </p>
    ) : null;
  }
  const locked = !current.eligible;
  return (
    <form class="alias-field" onSubmit={submit} data-testid="remote-alias">
      <h3>Lien court</h3>
      <p class="muted small">
        Choisis un nom facile à taper sur ton téléphone : le lien court mène toujours à l’adresse de Korvel, même si
        elle change.
      </p>
      {locked && (
        <p class="muted small" data-testid="alias-locked">
          Le lien court n’est disponible que lorsque Korvel est publié sur Tailscale (et que cette version de Korvel
          connaît un service de liens courts).
        </p>
      )}
      <label class="field">
        <span>Nom du lien</span>
        <input
          type="text"
          name="remote-alias"
          value={text}
          placeholder="ma-bibliotheque"
          autocomplete="off"
          spellcheck={false}
          maxLength={40}
          disabled={locked || busy}
          aria-invalid={error ? true : undefined}
          onInput={(e) => setText(e.currentTarget.value)}
        />
      </label>
      <div class="library-actions">
        <button type="submit" class="btn btn-primary" disabled={locked || busy || !text.trim()}>
          Réserver ce nom
        </button>
        {current.alias && (
          <button type="button" class="btn" disabled={busy} onClick={() => void save('')}>
            Supprimer le lien court
          </button>
        )}
      </div>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {current.url && (
        <div class="invite-card">
          <p>
            Lien court : <span class="remote-url">{current.url}</span>
          </p>
          <button type="button" class="btn btn-small" onClick={() => void copyText(current.url!, 'Lien copié.')}>
            Copier le lien
          </button>
          <QrCode text={current.url} size={200} label="QR code du lien court" />
        </div>
      )}
    </form>
  );
}

export function RemoteAccess() {
  const [status, setStatus] = useState<RemoteAccessStatus | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    api.remoteAccessStatus().then(setStatus, (err) => {
      setFailed(true);
      toast.error(messageOf(err, 'Impossible de lire l’état de l’accès à distance'));
    });
  }, []);

  const launch = async () => {
    try {
      await api.launchTailscale();
    } catch (err) {
      toast.error(messageOf(err, 'Impossible d’ouvrir Tailscale'));
    }
  };

  const copy = (url: string) => copyText(url, 'Adresse copiée.');

  const advice = status ? remoteAccessAdvice[status.state] : null;
  return (
    <section class="panel" aria-labelledby="remote-access-title" data-testid="remote-access">
      <h2 id="remote-access-title">Accès à distance</h2>
      {!status && !failed && <p class="muted">Chargement…</p>}
      {status && advice && (
        <>
          <p data-state={status.state}>
            <strong>{advice.title}</strong>
          </p>
          <p class="muted small">{advice.next}</p>
          {status.ready && status.public_url && (
            <div class="invite-card">
              <p>
                Adresse publique : <span class="remote-url">{status.public_url}</span>
              </p>
              <button type="button" class="btn btn-small" onClick={() => void copy(status.public_url!)}>
                Copier l’adresse
              </button>
              <QrCode text={status.public_url} size={200} label="QR code de l’adresse publique" />
            </div>
          )}
          <AliasField />
          {status.state !== 'ready' && status.installed && status.can_launch_app && (
            <button type="button" class="btn" onClick={() => void launch()}>
              Ouvrir Tailscale
            </button>
          )}
        </>
      )}
    </section>
  );
}
