// What the update panel says for a status of the updater.
import type { UpdateStatus } from '../../api/types';

export type UpdateView =
  | { kind: 'off'; text: string }
  | { kind: 'installing' }
  | { kind: 'available'; version: string; notes: string; error: string }
  | { kind: 'failed'; text: string }
  | { kind: 'upToDate'; text: string }
  | { kind: 'unknown' };

export function updateView(s: UpdateStatus | null): UpdateView {
  if (!s) return { kind: 'unknown' };
  if (s.disabled)
    return { kind: 'off', text: 'Les mises à jour automatiques sont désactivées sur cette installation.' };
  if (s.installing) return { kind: 'installing' };
  // A failed installation keeps the offer: the reason shows beside the button.
  if (s.update_available && s.latest_version)
    return { kind: 'available', version: s.latest_version, notes: s.notes ?? '', error: s.last_error ?? '' };
  if (s.last_error) return { kind: 'failed', text: `Vérification impossible : ${s.last_error}` };
  if (s.latest_version) return { kind: 'upToDate', text: 'Korvel est à jour.' };
  return { kind: 'unknown' };
}
