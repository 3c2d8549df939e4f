import { useEffect, useState } from 'preact/hooks';
import { api, messageOf, type Device, type PairingCode } from '../../api';
import { LibrarySettings } from '../../components/library-settings';
import { ReadaheadSetting } from '../../components/readahead-setting';
import { FolderImport, IntegrityCheck } from '../../components/library-tools';
import { QrCode } from '../../components/qr';
import { useOnVisible } from '../../hooks/use-visible';
import { desktop } from '../../lib/desktop';
import { frenchDateTime } from '../../lib/format';
import { toast } from '../../lib/toast-store';
import { RemoteAccess } from './remote-access';
import { SourcesSettings } from './sources';
import { BackupPanel, DiagnosticPanel } from './maintenance';
import { UpdatePanel } from './update';

export function SettingsScreen() {
  return (
    <section class="settings">
      <h1>Réglages</h1>
      <LibrarySettings />
      <SourcesSettings />
      <ReadaheadSetting />
      <FolderImport />
      <IntegrityCheck />
      <Devices />
      <RemoteAccess />
      <BackupPanel />
      <DiagnosticPanel />
      <UpdatePanel />
      {!desktop.isApp() && <Logout />}
    </section>
  );
}

function Devices() {
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [me, setMe] = useState<number | null>(null);
  const [invite, setInvite] = useState<PairingCode | null>(null);
  const [inviting, setInviting] = useState(false);

  const load = async () => {
    try {
      setDevices((await api.devices()).devices);
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de lister les appareils'));
    }
  };
  useEffect(() => {
    void load();
    api.me().then(
      (r) => setMe(r.device.id),
      () => {},
    );
  }, []);
  useOnVisible(() => void load());

  const revoke = async (d: Device) => {
    const self = d.id === me;
    const question = self
      ? 'Déconnecter cet appareil ? Il faudra l’associer à nouveau.'
      : `Déconnecter « ${d.name} » ? Il faudra l’associer à nouveau.`;
    if (!window.confirm(question)) return;
    try {
      await api.revokeDevice(d.id);
      if (self) {
        window.location.assign('/');
        return;
      }
      toast.success(`« ${d.name} » est déconnecté.`);
      await load();
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de déconnecter cet appareil'));
    }
  };

  const newInvite = async () => {
    setInviting(true);
    try {
      setInvite(await api.pairingCode());
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de générer le code d’association'));
    } finally {
      setInviting(false);
    }
  };

  return (
    <section class="panel" aria-labelledby="devices-title">
      <h2 id="devices-title">Appareils</h2>
      <p class="muted small">Les appareils associés lisent ta bibliothèque sans autre mot de passe.</p>
      {!devices && <p class="muted">Chargement…</p>}
      {devices && (
        <ul class="device-list">
          {devices.map((d) => (
            <li key={d.id} class="device" data-device-id={d.id}>
              <div class="device-text">
                <span class="device-name">
                  {d.name}
                  {d.id === me && <span class="tag">Cet appareil</span>}
                </span>
                <span class="muted small">
                  Associé le {frenchDateTime(d.created_at) || '—'} · vu le {frenchDateTime(d.last_seen_at) || '—'}
                </span>
              </div>
              <button type="button" class="btn btn-small btn-danger" onClick={() => revoke(d)}>
                Déconnecter
              </button>
            </li>
          ))}
        </ul>
      )}
      <div class="invite">
        <button type="button" class="btn btn-primary" disabled={inviting} onClick={newInvite}>
          {invite ? 'Nouveau code' : 'Inviter un appareil'}
        </button>
        {invite && <Invite invite={invite} />}
      </div>
    </section>
  );
}

function Invite({ invite }: { invite: PairingCode }) {
  const link = `${invite.base_url}/pair?t=${encodeURIComponent(invite.token)}`;
  const expires = new Date(invite.expires_at);
  const until = Number.isNaN(expires.getTime())
    ? ''
    : expires.toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit' });
  return (
    <div class="invite-card">
      <p>Sur le nouvel appareil, ouvre Korvel et saisis ce code :</p>
      <p class="pairing-code" data-testid="pairing-code">
        {invite.code}
      </p>
      <p class="muted small">
        ou scanne ce QR code. Valable 10 minutes{until ? `, jusqu’à ${until}` : ''}, une seule fois.
      </p>
      <QrCode text={link} size={220} label="QR code d’invitation" />
    </div>
  );
}

function Logout() {
  const logout = async () => {
    try {
      await api.logout();
    } catch {
      // The cookie is cleared server-side whatever happens; reload anyway.
    }
    window.location.assign('/');
  };
  return (
    <section class="panel">
      <h2>Session</h2>
      <button type="button" class="btn" onClick={logout}>
        Se déconnecter
      </button>
    </section>
  );
}
