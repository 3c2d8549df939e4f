// Scroll positions kept with the history entry they were read in, so that
// going back to a screen brings the page where it was left, while opening the
// same screen afresh (a new entry) starts at the top.

const positions = new Map<string, number>();
let made = 0;

type EntryState = Record<string, unknown> & { korvelEntry?: string };

/** This history entry's name, given to it on first use (kept in history.state, which the router leaves alone). */
function entryName(): string {
  const state = history.state as EntryState | null;
  if (state && typeof state === 'object' && typeof state.korvelEntry === 'string') return state.korvelEntry;
  const name = `${Date.now().toString(36)}.${++made}`;
  const kept = state && typeof state === 'object' ? state : {};
  history.replaceState({ ...kept, korvelEntry: name }, '');
  return name;
}

/** The key under which `what` remembers its position in the current history entry. */
export function scrollKey(what: string): string {
  return `${entryName()}|${what}`;
}

export function rememberScroll(key: string, y: number): void {
  positions.set(key, y);
}

export function rememberedScroll(key: string): number | undefined {
  return positions.get(key);
}
