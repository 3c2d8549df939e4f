import { useEffect, useRef, useState } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import { api, ApiError } from '../../api';
import { CodeForm } from '../../components/code-form';
import { defaultDeviceName, guessDeviceName } from '../../lib/format';

function failureText(err: unknown): string {
  return err instanceof ApiError && err.status === 401
    ? 'Code de pairing invalide, expiré, ou déjà utilisé.'
    : "Impossible d'associer cet appareil.";
}

/** `/pair?t=<token>` and `/p/<code>`: exchanges a credential for a session. */
export function PairScreen({ code, onPaired }: { code: string | null; onPaired: () => void }) {
  const { query } = useLocation();
  const [typed, setTyped] = useState(code ?? '');
  const credential = code !== null ? typed.trim() : (query.t ?? '');
  const auto = query.auto === '1' && credential !== '';
  const [name, setName] = useState(() => (auto ? 'Cet ordinateur' : guessDeviceName(navigator.userAgent)));
  const [sending, setSending] = useState(false);
  const [error, setError] = useState('');
  const started = useRef(false);

  const pair = async (deviceName: string) => {
    setSending(true);
    setError('');
    try {
      await api.pair(credential, deviceName.trim() || defaultDeviceName);
      onPaired();
    } catch (err) {
      setError(failureText(err));
      setSending(false);
    }
  };

  useEffect(() => {
    if (auto && !started.current) {
      started.current = true;
      void pair('Cet ordinateur');
    }
  }, [auto]);

  let body;
  if (auto && !error) {
    body = <p class="muted">Ouverture de Korvel…</p>;
  } else if (credential || code !== null) {
    body = (
      <form
        class="code-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (!sending) void pair(name);
        }}
      >
        <h2>Associer cet appareil</h2>
        {code !== null && (
          <label class="field">
            <span>Code d’association</span>
            <input
              name="code"
              value={typed}
              maxLength={16}
              spellcheck={false}
              autoCapitalize="characters"
              onInput={(e) => setTyped(e.currentTarget.value)}
            />
          </label>
        )}
        <label class="field">
          <span>Nom de cet appareil</span>
          <input name="device_name" value={name} maxLength={64} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" class="btn btn-primary" disabled={sending || credential === ''}>
          {sending ? 'Association…' : 'Associer'}
        </button>
      </form>
    );
  } else {
    body = (
      <section>
        <h2>Associer cet appareil</h2>
        <p>
          Sur un appareil déjà associé, ouvre <strong>Réglages → Appareils</strong> et touche « Inviter un appareil » :
          saisis ici le code affiché, ou scanne le QR code. Pour un tout premier appareil, le QR code est affiché sur
          l’ordinateur où Korvel est installé.
        </p>
        <CodeForm />
      </section>
    );
  }

  return (
    <main class="gate">
      <div class="gate-card">
        <h1 class="gate-brand">Korvel</h1>
        {body}
      </div>
    </main>
  );
}
