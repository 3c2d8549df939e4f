import { useEffect, useState } from 'preact/hooks';
import { api, messageOf, type HistoryEntry } from '../api';
import { toast } from '../lib/toast-store';
import { useOnVisible } from './use-visible';

// The reading history, read on mount and again whenever the page comes back
// into view (another device may have read meanwhile).
export function useHistory(): { entries: HistoryEntry[] | null; error: string } {
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [error, setError] = useState('');
  const load = async () => {
    try {
      setEntries((await api.history()).entries);
      setError('');
    } catch (err) {
      const text = messageOf(err, "Impossible de lire l'historique");
      setError(text);
      toast.error(text);
    }
  };
  useEffect(() => void load(), []);
  useOnVisible(() => void load());
  return { entries, error };
}
