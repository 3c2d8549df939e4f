// The settings' update panel: the running version, a check on demand, the
// notes of a newer version and its installation. While installing it polls
// the status: the server stops, comes back with the new version, and the
// version watch reloads the page into the new web reader.
import { useEffect, useState } from 'preact/hooks';
import { api, messageOf, type UpdateStatus } from '../../api';
import { versionWatch } from '../../lib/version-watch';
import { toast } from '../../lib/toast-store';
import { updateView } from './update-flow';

const pollEveryMs = 1000;

export function UpdatePanel() {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);

  const show = (s: UpdateStatus) => {
    setStatus(s);
    versionWatch.observe(s);
  };

  useEffect(() => {
    api.updateStatus().then(show, () => {});
  }, []);

  // While an installation runs (here or from another device), the status is
  // read again until the new version answers; the server is away meanwhile.
  const waiting = installing || !!status?.installing;
  useEffect(() => {
    if (!waiting) return;
    const timer = window.setInterval(() => {
      api.updateStatus().then(show, () => {});
    }, pollEveryMs);
    return () => window.clearInterval(timer);
  }, [waiting]);

  const check = async () => {
    setChecking(true);
    try {
      show(await api.checkUpdate());
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de rechercher une mise à jour'));
    } finally {
      setChecking(false);
    }
  };

  const install = async () => {
    setInstalling(true);
    try {
      await api.installUpdate();
    } catch (err) {
      setInstalling(false);
      toast.error(messageOf(err, 'Échec de la mise à jour'));
      api.updateStatus().then(show, () => {});
    }
  };

  const view = installing ? ({ kind: 'installing' } as const) : updateView(status);
  return (
    <section class="panel" aria-labelledby="update-title">
      <h2 id="update-title">Mises à jour</h2>
      <p data-testid="current-version">
        Version actuelle : <strong>{status?.current_version || '—'}</strong>
        {status?.channel === 'dev' && <span class="tag">dev</span>}
      </p>
      {view.kind === 'off' && <p class="muted small">{view.text}</p>}
      {view.kind === 'failed' && <p class="muted small">{view.text}</p>}
      {view.kind === 'upToDate' && <p class="muted small">{view.text}</p>}
      {view.kind === 'available' && (
        <div class="update-offer">
          <p>
            La version <strong>{view.version}</strong> est disponible.
          </p>
          {view.notes && <p class="update-notes">{view.notes}</p>}
          {view.error && <p class="muted small">Dernier échec : {view.error}</p>}
          <button type="button" class="btn btn-primary" onClick={install}>
            Installer
          </button>
        </div>
      )}
      {view.kind === 'installing' && (
        <p role="status" class="update-progress">
          <progress aria-label="Installation de la mise à jour" /> Installation en cours… Korvel va redémarrer, cette
          page se rechargera toute seule.
        </p>
      )}
      {view.kind !== 'off' && view.kind !== 'installing' && (
        <button type="button" class="btn" disabled={checking} onClick={check}>
          {checking ? 'Recherche…' : 'Rechercher une mise à jour'}
        </button>
      )}
    </section>
  );
}
