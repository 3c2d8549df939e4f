import { useEffect, useState } from 'preact/hooks';
import { api, messageOf } from '../../api';
import { toast } from '../../lib/toast-store';

/** The global readahead switch: the next two chapters of a followed series are fetched while it is read. */
export function ReadaheadSetting() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    api.readahead().then(
      (r) => setEnabled(r.enabled),
      (err) => setError(messageOf(err, 'Impossible de lire le réglage.')),
    );
  }, []);

  const change = async (next: boolean) => {
    const before = enabled;
    setEnabled(next);
    try {
      setEnabled((await api.setReadahead(next)).enabled);
    } catch (err) {
      setEnabled(before);
      toast.error(messageOf(err, 'Impossible d’enregistrer le réglage.'));
    }
  };

  return (
    <section class="settings-section" aria-labelledby="readahead-title">
      <h2 id="readahead-title">Lecture anticipée</h2>
      {error && <p class="form-error">{error}</p>}
      <label class="switch-row">
        <input
          type="checkbox"
          checked={enabled === true}
          disabled={enabled === null}
          onChange={(e) => change((e.target as HTMLInputElement).checked)}
        />
        <span>Télécharger à l’avance les deux chapitres suivants d’une série suivie quand tu en ouvres un</span>
      </label>
    </section>
  );
}
