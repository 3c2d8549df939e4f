// Texts about the library folder and a rescan, kept apart from the DOM.
import type { RescanResult } from './api';

export const nextStartNotice =
  'Un nouveau dossier n’est utilisé qu’au prochain démarrage du serveur Korvel : redémarre-le après l’avoir changé.';

function count(n: number, one: string, many: string): string {
  return `${n} ${n > 1 ? many : one}`;
}

/** One line for the outcome of a rescan. */
export function rescanSummary(r: RescanResult): string {
  if (r.mangas_scanned === 0) return 'Aucune série trouvée dans le dossier de la bibliothèque.';
  return `${count(r.mangas_scanned, 'série', 'séries')} et ${count(r.chapters_scanned, 'chapitre', 'chapitres')} trouvés.`;
}

/** The warnings of a rescan (the server sends null for none). */
export function rescanWarnings(r: RescanResult): string[] {
  return r.warnings ?? [];
}

/** A typed folder: what to send, or the reason it cannot be sent as it is. */
export function typedFolder(text: string): { path: string } | { error: string } {
  const path = text.trim();
  if (path === '') return { error: 'Indique le chemin complet d’un dossier.' };
  return { path };
}
