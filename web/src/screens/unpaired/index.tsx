import { useEffect, useRef, useState } from 'preact/hooks';
import { api, messageOf, type PairingStatus } from '../../api';
import { CodeForm } from '../../components/code-form';
import { QrCode } from '../../components/qr';

const pollMs = 5000;

/** The gate shown to a browser without a valid session. */
export function UnpairedScreen() {
  const [status, setStatus] = useState<PairingStatus | null>(null);
  const [error, setError] = useState('');
  const seenUnpaired = useRef(false);

  useEffect(() => {
    let stopped = false;
    const poll = async () => {
      try {
        const s = await api.pairingStatus();
        if (stopped) return;
        if (s.paired && seenUnpaired.current) {
          // A first device was just paired elsewhere: this browser now needs a code.
          window.location.reload();
          return;
        }
        if (!s.paired) seenUnpaired.current = true;
        setStatus(s);
        setError('');
      } catch (err) {
        if (!stopped) setError(messageOf(err, 'Impossible de générer le lien de pairing.'));
      }
    };
    void poll();
    const timer = setInterval(poll, pollMs);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, []);

  return (
    <main class="gate">
      <div class="gate-card">
        <h1 class="gate-brand">Korvel</h1>
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        {!status && !error && <p class="muted">Chargement…</p>}
        {status && <GateBody status={status} />}
      </div>
    </main>
  );
}

function GateBody({ status }: { status: PairingStatus }) {
  if (status.paired) {
    return (
      <section>
        <h2>Cet appareil n’est pas encore associé</h2>
        <p>
          Pour l’associer, ouvre Korvel sur un appareil déjà associé, va dans <strong>Réglages → Appareils</strong>,
          touche « Inviter un appareil » puis saisis ici le code affiché.
        </p>
        <CodeForm />
      </section>
    );
  }
  if (!status.local) {
    return (
      <section>
        <h2>Associer cet appareil</h2>
        <p>
          Le QR code de première association n’est affiché que sur l’ordinateur où Korvel est installé. Ouvre Korvel sur
          cet ordinateur pour associer un premier appareil, ou saisis un code obtenu sur un appareil déjà associé.
        </p>
        <CodeForm />
      </section>
    );
  }
  if (!status.remote_reachable) {
    const url = status.public_base_url || 'http://127.0.0.1';
    return (
      <section>
        <h2>Aucun autre appareil ne peut encore joindre Korvel</h2>
        <p>
          Le serveur n’écoute que sur cet ordinateur, à l’adresse <code>{url}</code>. Pour lire depuis ton téléphone ou
          ta tablette, active l’accès à distance avec Tailscale : installe Tailscale sur cet ordinateur et sur tes
          appareils, connecte-les au même compte, puis redémarre Korvel.
        </p>
        {status.token && (
          <p>
            <a class="btn btn-primary" href={`/pair?t=${encodeURIComponent(status.token)}`}>
              Associer ce navigateur
            </a>
          </p>
        )}
      </section>
    );
  }
  if (!status.token) return null;
  const link = `${status.public_base_url ?? ''}/pair?t=${encodeURIComponent(status.token)}`;
  return <PairingLink link={link} token={status.token} />;
}

function PairingLink({ link, token }: { link: string; token: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(t);
  }, [copied]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(link);
      setCopied(true);
    } catch {
      // Clipboard refused (insecure origin): the link stays selectable below.
    }
  };
  return (
    <section class="pairing-link">
      <h2>Associe ton téléphone</h2>
      <p>Scanne ce QR code avec l’appareil photo de ton téléphone. Il est valable 10 minutes.</p>
      <QrCode text={link} size={256} label="QR code du lien d’association" />
      <p class="link-text">
        <code>{link}</code>
      </p>
      <div class="row">
        <button type="button" class="btn" onClick={copy}>
          {copied ? 'Copié' : 'Copier le lien'}
        </button>
        <a class="btn btn-primary" href={`/pair?t=${encodeURIComponent(token)}`}>
          Ouvrir sur cet appareil
        </a>
      </div>
    </section>
  );
}
