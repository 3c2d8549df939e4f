// Pure rules of the catalogue screens: which sources a search asks and in
// what order, the search address, where a result leads, what the library
// already holds, and the French texts for languages, states and Suwayomi.
import type {
  ChapterItem,
  Extension,
  MangaListItem,
  Provider,
  RemoteChapter,
  RemoteManga,
  SearchResult,
  SuwayomiStatus,
} from '../api/types';

export const localProviderId = 'local';

/** Text order by code point, which is the byte order of the UTF-8 text the server compares. */
export function byteCompare(a: string, b: string): number {
  const x = Array.from(a, (c) => c.codePointAt(0)!);
  const y = Array.from(b, (c) => c.codePointAt(0)!);
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    if (x[i] !== y[i]) return x[i] - y[i];
  }
  return x.length - y.length;
}

/**
 * The server's presentation order: the local library first, then the
 * sources of the user's order (a repeated id keeps its later place), then
 * every other source by name.
 */
export function orderSources<T>(
  items: readonly T[],
  order: readonly string[],
  id: (t: T) => string,
  name: (t: T) => string,
): T[] {
  const rank = new Map<string, number>();
  order.forEach((pid, i) => rank.set(pid, i));
  const unranked = 1 << 20;
  const key = (t: T) => (id(t) === localProviderId ? -1 : (rank.get(id(t)) ?? unranked));
  const sorted = items
    .map((t, i) => ({ t, i }))
    .sort((a, b) => key(a.t) - key(b.t) || a.i - b.i)
    .map((e) => e.t);
  const first = sorted.findIndex((t) => key(t) === unranked);
  if (first < 0) return sorted;
  const tail = sorted
    .slice(first)
    .map((t, i) => ({ t, i }))
    .sort((a, b) => byteCompare(name(a.t), name(b.t)) || a.i - b.i)
    .map((e) => e.t);
  return [...sorted.slice(0, first), ...tail];
}

export function orderProviders(providers: readonly Provider[], order: readonly string[]): Provider[] {
  return orderSources(
    providers,
    order,
    (p) => p.id,
    (p) => p.name,
  );
}

/** The sources a search asks, in the order their blocks are shown. The library can never be hidden. */
export function searchTargets(providers: readonly Provider[], hidden: readonly string[], order: readonly string[]) {
  const skip = new Set(hidden);
  return orderProviders(
    providers.filter((p) => p.id === localProviderId || !skip.has(p.id)),
    order,
  );
}

/** The address of a search: the query lives in it so back, forward and reload work. */
export function searchPath(query: string): string {
  const q = query.trim();
  return q ? `/search?${new URLSearchParams({ q })}` : '/search';
}

/** The query of a search address's query string ('' when none). */
export function searchQuery(query: Record<string, string | undefined>): string {
  return (query.q ?? '').trim();
}

export function remotePath(providerId: string, remoteMangaId: string): string {
  return `/remote/${encodeURIComponent(providerId)}/${encodeURIComponent(remoteMangaId)}`;
}

export function sourcePath(providerId: string): string {
  return `/source/${encodeURIComponent(providerId)}`;
}

/** Where a listed series opens: the library's own series page for local results. */
export function resultHref(m: Pick<RemoteManga, 'provider_id' | 'remote_id'>): string {
  if (m.provider_id === localProviderId && /^\d+$/.test(m.remote_id)) return `/manga/${m.remote_id}`;
  return remotePath(m.provider_id, m.remote_id);
}

/** The library series of the same title (exact, ignoring case), if any. */
export function findLibrarySeries(mangas: readonly MangaListItem[], title: string): MangaListItem | undefined {
  const want = title.trim().toLocaleLowerCase('fr');
  if (!want) return undefined;
  return mangas.find((m) => m.title.trim().toLocaleLowerCase('fr') === want);
}

/** Chapter numbers held by a library series. */
export function libraryNumbers(chapters: readonly Pick<ChapterItem, 'chapter_number'>[]): Set<number> {
  const out = new Set<number>();
  for (const c of chapters) if (typeof c.chapter_number === 'number') out.add(c.chapter_number);
  return out;
}

export function inLibrary(chapter: RemoteChapter, numbers: ReadonlySet<number>): boolean {
  return typeof chapter.chapter_number === 'number' && numbers.has(chapter.chapter_number);
}

/** "12", "12,5": a chapter number the French way. */
export function chapterNumberText(n: number): string {
  return n.toLocaleString('fr-FR', { maximumFractionDigits: 3, useGrouping: false });
}

/**
 * A remote chapter's line: its name, followed by its number when the name
 * does not already show it.
 */
export function chapterLabel(c: Pick<RemoteChapter, 'name' | 'chapter_number'>): string {
  const name = c.name.trim();
  if (c.chapter_number === undefined) return name || 'Chapitre sans titre';
  const n = chapterNumberText(c.chapter_number);
  if (!name) return `Chapitre ${n}`;
  // The number as a whole number in the name, written with a comma or a dot.
  const variants = [n, n.replace(',', '.')].map((v) => v.replace(/[.,]/, '[.,]'));
  const shown = new RegExp(`(?<!\\d)(?<!\\d[.,])(${variants.join('|')})(?![.,]?\\d)`).test(name);
  return shown ? name : `${name} · n° ${n}`;
}

/** The next catalogue page appended to what is shown, without showing a series twice. */
export function appendPage(shown: readonly RemoteManga[], next: readonly RemoteManga[]): RemoteManga[] {
  const seen = new Set(shown.map((m) => m.remote_id));
  const out = [...shown];
  for (const m of next) {
    if (seen.has(m.remote_id)) continue;
    seen.add(m.remote_id);
    out.push(m);
  }
  return out;
}

// Languages.

const languageNames = (() => {
  try {
    return new Intl.DisplayNames(['fr'], { type: 'language' });
  } catch {
    return null;
  }
})();

/** A source or extension language for people: "all" is Suwayomi's code for sources in many languages. */
export function languageLabel(code: string): string {
  if (code === 'all') return 'Multilingue';
  if (code === 'localsourcelang') return 'Dossier local';
  if (!code) return 'Langue inconnue';
  let name: string | undefined;
  try {
    name = languageNames?.of(code);
  } catch {
    name = undefined;
  }
  if (!name || name === code) return code;
  return name.charAt(0).toLocaleUpperCase('fr') + name.slice(1);
}

/**
 * The languages offered as choices: those of the extension catalogue and the
 * ones already chosen, multilingual and French first, then by name.
 */
export function languageOptions(available: readonly string[], enabled: readonly string[]): string[] {
  const all = [...new Set([...available, ...enabled])].filter((c) => c !== '');
  const head = ['all', 'fr'].filter((c) => all.includes(c));
  const rest = all
    .filter((c) => !head.includes(c))
    .sort((a, b) => languageLabel(a).localeCompare(languageLabel(b), 'fr') || byteCompare(a, b));
  return [...head, ...rest];
}

export function toggleItem(list: readonly string[], item: string, on: boolean): string[] {
  const without = list.filter((x) => x !== item);
  return on ? [...without, item] : without;
}

/** The list with the item at `index` moved one place up (-1) or down (+1); unchanged at the ends. */
export function moveItem<T>(list: readonly T[], index: number, delta: -1 | 1): T[] {
  const to = index + delta;
  if (index < 0 || index >= list.length || to < 0 || to >= list.length) return [...list];
  const out = [...list];
  [out[index], out[to]] = [out[to], out[index]];
  return out;
}

// Search blocks and source states.

export type BlockKind = 'results' | 'empty' | 'asleep' | 'unavailable';

export function blockKind(b: SearchResult): BlockKind {
  if (b.asleep) return 'asleep';
  if (b.error) return 'unavailable';
  return b.mangas.length > 0 ? 'results' : 'empty';
}

/**
 * When a paused source is asked again: "à 14:35" today, "le 3 mars à 14:35"
 * another day; '' for a missing or unreadable time.
 */
export function retryText(iso: string | undefined, now: Date = new Date(), timeZone?: string): string {
  if (!iso) return '';
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return '';
  const day = (d: Date) => d.toLocaleDateString('fr-FR', { timeZone, year: 'numeric', month: 'long', day: 'numeric' });
  const time = at.toLocaleTimeString('fr-FR', { timeZone, hour: '2-digit', minute: '2-digit' });
  if (day(at) === day(now)) return `à ${time}`;
  return `le ${at.toLocaleDateString('fr-FR', { timeZone, month: 'long', day: 'numeric' })} à ${time}`;
}

export const sourceStateLabels: Record<string, string> = {
  active: 'Active',
  hidden: 'Masquée',
  language_filtered: 'Langue exclue',
  adult_filtered: 'Filtre +18',
  asleep: 'En pause',
  not_registered: 'Pas encore prise en compte',
};

export function sourceStateLabel(state: string): string {
  return sourceStateLabels[state] ?? state;
}

export type Tone = 'ok' | 'warn' | 'error';

/** A sentence for each situation of the Suwayomi connection. */
export function suwayomiStatusText(s: SuwayomiStatus): { tone: Tone; text: string } {
  const version = s.version ? ` ${s.version}` : '';
  if (s.reachable && s.managed) {
    return {
      tone: 'ok',
      text: `Le moteur de sources (Suwayomi${version}) tourne : Korvel l’a lancé et l’arrêtera avec lui.`,
    };
  }
  if (s.reachable) {
    return {
      tone: 'ok',
      text: `Korvel est connecté au moteur de sources (Suwayomi${version}) déjà lancé sur cet ordinateur.`,
    };
  }
  if (s.provisioning) {
    return {
      tone: 'warn',
      text: 'Korvel télécharge et prépare le moteur de sources (Suwayomi). Les sources en ligne arriveront d’ici quelques minutes ; ta bibliothèque reste disponible.',
    };
  }
  if (s.installed) {
    return {
      tone: 'error',
      text: 'Le moteur de sources (Suwayomi) est installé mais ne répond pas. Korvel réessaie toutes les 30 secondes ; relance Korvel si ça persiste.',
    };
  }
  return {
    tone: 'error',
    text: 'Aucun moteur de sources ne répond : Suwayomi n’est pas installé sur cet ordinateur, ou il n’est pas lancé. Seule ta bibliothèque est interrogée pour l’instant.',
  };
}

/** Extensions matching a filter text (name, package or language), installed ones first, each group in catalogue order. */
export function filterExtensions(
  list: readonly Extension[],
  text: string,
): { installed: Extension[]; available: Extension[] } {
  const q = text.trim().toLocaleLowerCase('fr');
  const hits = q
    ? list.filter((e) =>
        [e.name, e.pkg_name, e.lang, languageLabel(e.lang)].some((f) => f.toLocaleLowerCase('fr').includes(q)),
      )
    : [...list];
  return { installed: hits.filter((e) => e.is_installed), available: hits.filter((e) => !e.is_installed) };
}
