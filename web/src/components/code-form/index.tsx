import { useState } from 'preact/hooks';
import { api, ApiError } from '../../api';
import { defaultDeviceName, guessDeviceName } from '../../lib/format';

/** Pairs this browser with a short code typed from another device's settings. */
export function CodeForm() {
  const [code, setCode] = useState('');
  const [name, setName] = useState(() => guessDeviceName(navigator.userAgent));
  const [sending, setSending] = useState(false);
  const [error, setError] = useState('');

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!code.trim() || sending) return;
    setSending(true);
    setError('');
    try {
      await api.pair(code.trim(), name.trim() || defaultDeviceName);
      window.location.assign('/');
    } catch (err) {
      setError(
        err instanceof ApiError && err.status === 401
          ? 'Code invalide, expiré, ou déjà utilisé.'
          : "Impossible d'associer cet appareil.",
      );
      setSending(false);
    }
  };

  return (
    <form class="code-form" onSubmit={submit}>
      <label class="field">
        <span>Code d’association</span>
        <input
          name="code"
          value={code}
          placeholder="ABCD-EFGH"
          maxLength={9}
          autoComplete="one-time-code"
          autoCapitalize="characters"
          spellcheck={false}
          onInput={(e) => setCode(e.currentTarget.value)}
        />
      </label>
      <label class="field">
        <span>Nom de cet appareil</span>
        <input name="device_name" value={name} maxLength={64} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      <button type="submit" class="btn btn-primary" disabled={!code.trim() || sending}>
        {sending ? 'Association…' : 'Associer avec le code'}
      </button>
    </form>
  );
}
