// Client routes of the web reader: pure matching, no DOM.

export type Route =
  | { name: 'pair'; code: string | null }
  | { name: 'reader'; mangaId: number; chapterId: number }
  | { name: 'manga'; id: number }
  | { name: 'source'; providerId: string }
  | { name: 'remote'; providerId: string; remoteMangaId: string }
  | { name: 'home' }
  | { name: 'downloads' }
  | { name: 'search' }
  | { name: 'discover' }
  | { name: 'settings' }
  | { name: 'history' }
  | { name: 'library' }
  | { name: 'notfound'; path: string };

const pairCode = /^\/p\/([A-Za-z0-9-]{4,16})$/;
const reader = /^\/reader\/(\d+)\/(\d+)$/;
const manga = /^\/manga\/(\d+)$/;
const source = /^\/source\/([^/]+)$/;
const remote = /^\/remote\/([^/]+)\/([^/]+)$/;

const fixed: Record<string, Route['name']> = {
  '/accueil': 'home',
  '/downloads': 'downloads',
  '/search': 'search',
  '/discover': 'discover',
  '/settings': 'settings',
  '/historique': 'history',
  '/': 'library',
};

function toId(text: string): number | null {
  const n = Number(text);
  return Number.isSafeInteger(n) ? n : null;
}

function decode(segment: string): string | null {
  try {
    return decodeURIComponent(segment);
  } catch {
    return null;
  }
}

/** Matches a path (without its query) against the route table, in table order. */
export function matchRoute(rawPath: string): Route {
  let path = rawPath === '' ? '/' : rawPath;
  if (path.length > 1 && path.endsWith('/')) path = path.replace(/\/+$/, '') || '/';

  if (path === '/pair') return { name: 'pair', code: null };
  let m = pairCode.exec(path);
  if (m) return { name: 'pair', code: m[1] };

  m = reader.exec(path);
  if (m) {
    const mangaId = toId(m[1]);
    const chapterId = toId(m[2]);
    if (mangaId !== null && chapterId !== null) return { name: 'reader', mangaId, chapterId };
  }
  m = manga.exec(path);
  if (m) {
    const id = toId(m[1]);
    if (id !== null) return { name: 'manga', id };
  }
  m = source.exec(path);
  if (m) {
    const providerId = decode(m[1]);
    if (providerId !== null) return { name: 'source', providerId };
  }
  m = remote.exec(path);
  if (m) {
    const providerId = decode(m[1]);
    const remoteMangaId = decode(m[2]);
    if (providerId !== null && remoteMangaId !== null) return { name: 'remote', providerId, remoteMangaId };
  }
  const name = fixed[path];
  if (name) return { name } as Route;
  return { name: 'notfound', path: rawPath };
}

/** Titles of the screens that carry one (document title "<title> · Korvel"). */
export const routeTitles: Partial<Record<Route['name'], string>> = {
  home: 'Accueil',
  downloads: 'Téléchargements',
  search: 'Recherche',
  discover: 'Manga du moment',
  settings: 'Réglages',
  history: 'Historique',
  library: 'Bibliothèque',
};

export interface NavEntry {
  label: string;
  short: string;
  path: string;
  route: Route['name'];
}

// Every entry of the navigation in its order. Screens whose endpoints this
// server does not serve yet stay out of the bar (see `availableRoutes`).
export const allNavEntries: NavEntry[] = [
  { label: 'Accueil', short: 'Accueil', path: '/accueil', route: 'home' },
  { label: 'Bibliothèque', short: 'Biblio', path: '/', route: 'library' },
  { label: 'Rechercher', short: 'Chercher', path: '/search', route: 'search' },
  { label: 'Du moment', short: 'Du moment', path: '/discover', route: 'discover' },
  { label: 'Téléchargements', short: 'Téléch.', path: '/downloads', route: 'downloads' },
  { label: 'Réglages', short: 'Réglages', path: '/settings', route: 'settings' },
];

/** Screens this build of the web reader has. The others answer the not-found page. */
export const availableRoutes: ReadonlySet<Route['name']> = new Set<Route['name']>([
  'pair',
  'reader',
  'manga',
  'source',
  'remote',
  'home',
  'downloads',
  'search',
  'discover',
  'settings',
  'history',
  'library',
  'notfound',
]);

export const navEntries: NavEntry[] = allNavEntries.filter((e) => availableRoutes.has(e.route));

/** The navigation entry marked active for a route, if any. */
export function activeNavRoute(route: Route): Route['name'] | null {
  switch (route.name) {
    case 'manga':
      return 'library';
    case 'remote':
      return 'search';
    case 'home':
    case 'library':
    case 'search':
    case 'discover':
    case 'downloads':
    case 'settings':
      return route.name;
    default:
      return null;
  }
}

/** Reader address for a chapter, opened at a page file index. */
export function readerPath(mangaId: number, chapterId: number, page?: number): string {
  const base = `/reader/${mangaId}/${chapterId}`;
  return page === undefined ? base : `${base}?page=${page}`;
}
