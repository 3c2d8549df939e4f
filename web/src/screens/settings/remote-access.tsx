import { useEffect, useState } from 'preact/hooks';
import { api, messageOf, type RemoteAccessStatus } from '../../api';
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

  const copy = async (url: string) => {
    try {
      await navigator.clipboard.writeText(url);
      toast.success('Adresse copiée.');
    } catch {
      toast.error('Impossible de copier — sélectionne l’adresse et copie-la à la main.');
    }
  };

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
