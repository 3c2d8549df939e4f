// How long a desktop browser may sit idle before going back to the library.

export const inactivityKey = 'kr_inactivity_minutes';
const defaultMinutes = 30;

/** Minutes from local storage; 0 turns the return off. */
export function inactivityMinutes(storage: Pick<Storage, 'getItem'>): number {
  const raw = storage.getItem(inactivityKey);
  if (raw === null || raw.trim() === '') return defaultMinutes;
  const n = Number(raw);
  return Number.isFinite(n) && n >= 0 ? n : defaultMinutes;
}
