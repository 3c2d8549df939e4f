// Helpers of the series editing dialogs.

import { messageOf } from '../../api';
import { toast } from '../../lib/toast-store';

/** Statuses a series can be given, with the current one kept when it is another. */
const statuses = ['unknown', 'ongoing', 'completed', 'hiatus', 'cancelled'];

export function statusChoices(current: string): string[] {
  return !current || statuses.includes(current) ? statuses : [...statuses, current];
}

/** Field names of the metadata locks, as the editor shows them. */
export const fieldLabels: Record<string, string> = {
  title: 'Titre',
  author: 'Auteur',
  artist: 'Artiste',
  status: 'Statut',
  genres: 'Genres',
  description: 'Description',
};

/** The genres typed in one text: split at commas, trimmed, empty parts dropped. */
export function splitGenres(text: string): string[] {
  return text
    .split(',')
    .map((g) => g.trim())
    .filter((g) => g !== '');
}

/**
 * A category added to the list: trimmed, and only when no name differing only
 * by case is there already. `name` is the name to tick ('' for nothing).
 */
export function addCategory(list: string[], typed: string): { list: string[]; name: string } {
  const name = typed.trim();
  if (!name) return { list, name: '' };
  const same = list.find((n) => n.toLocaleLowerCase('fr') === name.toLocaleLowerCase('fr'));
  if (same !== undefined) return { list, name: same };
  return { list: [...list, name], name };
}

/**
 * The one shape of every save in the series dialogs: `busy` on while `work`
 * runs and off after, whatever happens; a failure reported through `report`
 * (an error toast unless the dialog shows it itself) with the server's
 * message, or `failure` when there is none. Resolves true when `work` did.
 */
export async function saveWith(
  busy: (on: boolean) => void,
  failure: string,
  work: () => Promise<void>,
  report: (message: string) => void = (message) => toast.error(message),
): Promise<boolean> {
  busy(true);
  try {
    await work();
    return true;
  } catch (err) {
    report(messageOf(err, failure));
    return false;
  } finally {
    busy(false);
  }
}
