import { describe, expect, it } from 'vitest';
import type { Extension, MangaListItem, Provider, RemoteManga, SearchResult, SuwayomiStatus } from '../api/types';
import {
  appendPage,
  blockKind,
  chapterLabel,
  byteCompare,
  chapterNumberText,
  filterExtensions,
  findLibrarySeries,
  inLibrary,
  languageLabel,
  languageOptions,
  libraryNumbers,
  moveItem,
  orderProviders,
  remotePath,
  resultHref,
  retryText,
  searchPath,
  searchQuery,
  searchTargets,
  sourceStateLabel,
  suwayomiStatusText,
  toggleItem,
} from './sources';

const p = (id: string, name = id): Provider => ({ id, name });
const ids = (list: Provider[]) => list.map((x) => x.id);

describe('orderProviders', () => {
  const providers = [p('a', 'Alpha'), p('local', 'Bibliothèque'), p('c', 'charlie'), p('b', 'Bravo'), p('d', 'Delta')];
  it.each<[string, string[], string[]]>([
    ['no order: local, then by name (capitals first, as bytes)', [], ['local', 'a', 'b', 'd', 'c']],
    ['the user’s order after local, the rest by name', ['b', 'a'], ['local', 'b', 'a', 'd', 'c']],
    ['local stays first even when ranked', ['c', 'local'], ['local', 'c', 'a', 'b', 'd']],
    ['a repeated id keeps its later place', ['a', 'd', 'a'], ['local', 'd', 'a', 'b', 'c']],
    ['unknown ids in the order are ignored', ['zz', 'd'], ['local', 'd', 'a', 'b', 'c']],
    ['everything ranked: the order alone', ['d', 'c', 'b', 'a'], ['local', 'd', 'c', 'b', 'a']],
  ])('%s', (_name, order, want) => {
    expect(ids(orderProviders(providers, order))).toEqual(want);
  });

  it('keeps the given order between sources of the same name', () => {
    expect(ids(orderProviders([p('x2', 'Same'), p('x1', 'Same')], []))).toEqual(['x2', 'x1']);
  });
});

describe('searchTargets', () => {
  const providers = [p('suwayomi-2', 'Zeta'), p('local', 'Bibliothèque'), p('suwayomi-1', 'Alpha')];
  it.each<[string, string[], string[], string[]]>([
    ['nothing hidden', [], [], ['local', 'suwayomi-1', 'suwayomi-2']],
    ['a hidden source is not asked', ['suwayomi-1'], [], ['local', 'suwayomi-2']],
    ['the library cannot be hidden', ['local', 'suwayomi-2'], [], ['local', 'suwayomi-1']],
    ['hidden and ordered', ['nobody'], ['suwayomi-2', 'suwayomi-1'], ['local', 'suwayomi-2', 'suwayomi-1']],
  ])('%s', (_name, hidden, order, want) => {
    expect(ids(searchTargets(providers, hidden, order))).toEqual(want);
  });
});

describe('byteCompare', () => {
  it.each<[string, string, number]>([
    ['B', 'a', -1],
    ['a', 'B', 1],
    ['abc', 'abd', -1],
    ['ab', 'abc', -1],
    ['é', 'z', 1],
    ['same', 'same', 0],
  ])('%s vs %s', (a, b, sign) => expect(Math.sign(byteCompare(a, b))).toBe(sign));
});

describe('the search address', () => {
  it.each<[string, string]>([
    ['one piece', '/search?q=one+piece'],
    ['  Chat  ', '/search?q=Chat'],
    ['a&b=c/d', '/search?q=a%26b%3Dc%2Fd'],
    ['Été', '/search?q=%C3%89t%C3%A9'],
    ['', '/search'],
    ['   ', '/search'],
  ])('%j → %s', (q, want) => expect(searchPath(q)).toBe(want));

  it.each<[string, string]>([
    ['/search?q=one+piece', 'one piece'],
    ['/search?q=a%26b%3Dc%2Fd', 'a&b=c/d'],
    ['/search?q=%20x%20', 'x'],
    ['/search', ''],
    ['/search?other=1', ''],
  ])('%s reads %j', (url, want) => {
    const query = Object.fromEntries(new URL(url, 'http://korvel.test').searchParams);
    expect(searchQuery(query)).toBe(want);
  });

  it('a query survives the round trip', () => {
    for (const q of ['naruto', 'l’Été & co', '100% / x?']) {
      const url = new URL(searchPath(q), 'http://korvel.test');
      expect(searchQuery(Object.fromEntries(url.searchParams))).toBe(q);
    }
  });
});

describe('where a result leads', () => {
  it.each<[string, string, string]>([
    ['local', '12', '/manga/12'],
    ['local', 'x', '/remote/local/x'],
    ['suwayomi-42', '900', '/remote/suwayomi-42/900'],
    ['mock', 'a/b c', '/remote/mock/a%2Fb%20c'],
    ['p?#', 'é', '/remote/p%3F%23/%C3%A9'],
  ])('%s %s → %s', (provider_id, remote_id, want) => {
    expect(resultHref({ provider_id, remote_id })).toBe(want);
  });

  it('remote paths decode back to their segments', () => {
    expect(remotePath('a/b', 'c d')).toBe('/remote/a%2Fb/c%20d');
  });
});

describe('the library side of a remote series', () => {
  const item = (id: number, title: string) => ({ id, title }) as MangaListItem;
  const library = [item(1, 'Chat Noir'), item(2, 'Le Chat Voyageur'), item(3, 'LE CHAT VOYAGEUR 2')];
  it.each<[string, number | undefined]>([
    ['Le Chat Voyageur', 2],
    ['le chat voyageur', 2],
    ['  LE CHAT VOYAGEUR ', 2],
    ['Chat', undefined],
    ['Le Chat Voyageur 3', undefined],
    ['', undefined],
  ])('%j → %s', (title, want) => expect(findLibrarySeries(library, title)?.id).toBe(want));

  it('marks the remote chapters whose number the library holds', () => {
    const numbers = libraryNumbers([{ chapter_number: 1 }, { chapter_number: 2.5 }, {}]);
    const cases: [number | undefined, boolean][] = [
      [1, true],
      [2.5, true],
      [2, false],
      [undefined, false],
    ];
    for (const [n, want] of cases) {
      expect(inLibrary({ remote_id: 'r', name: 'x', chapter_number: n }, numbers), String(n)).toBe(want);
    }
  });

  it.each<[number, string]>([
    [12, '12'],
    [12.5, '12,5'],
    [1000, '1000'],
    [0.25, '0,25'],
  ])('chapter number %d reads %s', (n, want) => expect(chapterNumberText(n)).toBe(want));
});

describe('appendPage', () => {
  const m = (id: string) => ({ provider_id: 's', remote_id: id, title: id, status: '' }) as RemoteManga;
  it('appends the next page without repeating a series', () => {
    const out = appendPage([m('1'), m('2')], [m('2'), m('3'), m('3'), m('4')]);
    expect(out.map((x) => x.remote_id)).toEqual(['1', '2', '3', '4']);
  });
});

describe('languages', () => {
  it.each<[string, string]>([
    ['all', 'Multilingue'],
    ['fr', 'Français'],
    ['en', 'Anglais'],
    ['pt-BR', 'Portugais brésilien'],
    ['ja', 'Japonais'],
    ['localsourcelang', 'Dossier local'],
    ['xx', 'xx'],
    ['not a code!', 'not a code!'],
    ['', 'Langue inconnue'],
  ])('%j → %s', (code, want) => expect(languageLabel(code)).toBe(want));

  it.each<[string[], string[], string[]]>([
    [
      ['en', 'fr', 'all', 'ja'],
      ['all', 'fr'],
      ['all', 'fr', 'en', 'ja'],
    ],
    [['ja', 'en'], ['it'], ['en', 'it', 'ja']],
    [['es', 'de', 'es'], [], ['de', 'es']],
    [[], ['fr'], ['fr']],
  ])('available %j, enabled %j → %j', (available, enabled, want) => {
    expect(languageOptions(available, enabled)).toEqual(want);
  });

  it.each<[string[], string, boolean, string[]]>([
    [['all', 'fr'], 'en', true, ['all', 'fr', 'en']],
    [['all', 'fr'], 'fr', true, ['all', 'fr']],
    [['all', 'fr'], 'all', false, ['fr']],
    [['fr'], 'en', false, ['fr']],
  ])('toggle %j %s %s', (list, item, on, want) => expect(toggleItem(list, item, on)).toEqual(want));
});

describe('moveItem', () => {
  it.each<[number, -1 | 1, string[]]>([
    [1, -1, ['b', 'a', 'c']],
    [1, 1, ['a', 'c', 'b']],
    [0, -1, ['a', 'b', 'c']],
    [2, 1, ['a', 'b', 'c']],
    [5, 1, ['a', 'b', 'c']],
  ])('index %d by %d', (index, delta, want) => expect(moveItem(['a', 'b', 'c'], index, delta)).toEqual(want));
});

describe('blocks and states', () => {
  const block = (over: Partial<SearchResult>): SearchResult => ({
    provider_id: 's',
    provider_name: 'S',
    mangas: [],
    ...over,
  });
  it.each<[Partial<SearchResult>, string]>([
    [{ mangas: [{ provider_id: 's', remote_id: '1', title: 't', status: '' }] }, 'results'],
    [{}, 'empty'],
    [{ error: 'source en pause', asleep: true, asleep_reason: 'la source n’a pas répondu' }, 'asleep'],
    [{ error: 'source indisponible' }, 'unavailable'],
  ])('%j is %s', (over, want) => expect(blockKind(block(over))).toBe(want));

  it.each<[string, string]>([
    ['active', 'Active'],
    ['hidden', 'Masquée'],
    ['language_filtered', 'Langue exclue'],
    ['adult_filtered', 'Filtre +18'],
    ['asleep', 'En pause'],
    ['not_registered', 'Pas encore prise en compte'],
    ['later', 'later'],
  ])('state %s reads %s', (state, want) => expect(sourceStateLabel(state)).toBe(want));

  const now = new Date('2026-03-01T13:00:00Z');
  it.each<[string | undefined, string]>([
    ['2026-03-01T14:05:09Z', 'à 15:05'],
    ['2026-03-02T09:30:00Z', 'le 2 mars à 10:30'],
    ['', ''],
    [undefined, ''],
    ['bientôt', ''],
  ])('retry at %s, Paris time → %j', (iso, want) => expect(retryText(iso, now, 'Europe/Paris')).toBe(want));
});

describe('suwayomiStatusText', () => {
  const s = (over: Partial<SuwayomiStatus>): SuwayomiStatus => ({
    reachable: false,
    managed: false,
    installed: false,
    provisioning: false,
    ...over,
  });
  it.each<[Partial<SuwayomiStatus>, string, RegExp]>([
    [{ reachable: true, managed: true, installed: true, version: 'v2.3.2243' }, 'ok', /Suwayomi v2\.3\.2243\) tourne/],
    [{ reachable: true, version: 'v2.1' }, 'ok', /connecté .*Suwayomi v2\.1\) déjà lancé/],
    [{ reachable: true }, 'ok', /\(Suwayomi\) déjà lancé/],
    [{ provisioning: true }, 'warn', /télécharge/],
    [{ provisioning: true, installed: true }, 'warn', /télécharge/],
    [{ installed: true }, 'error', /installé mais ne répond pas/],
    [{}, 'error', /n’est pas installé/],
  ])('%j', (over, tone, text) => {
    const got = suwayomiStatusText(s(over));
    expect(got.tone).toBe(tone);
    expect(got.text).toMatch(text);
  });
});

describe('filterExtensions', () => {
  const e = (pkg_name: string, name: string, lang: string, is_installed = false): Extension => ({
    pkg_name,
    name,
    lang,
    version_name: '1.0',
    icon_url: '',
    is_nsfw: false,
    is_installed,
    is_obsolete: false,
    has_update: false,
  });
  const list = [
    e('eu.kanade.fr.alpha', 'Alpha Scans', 'fr'),
    e('eu.kanade.en.beta', 'Beta', 'en', true),
    e('eu.kanade.all.gamma', 'Gamma', 'all'),
    e('eu.kanade.fr.delta', 'Delta', 'fr', true),
  ];
  const names = (r: { installed: Extension[]; available: Extension[] }) => [
    r.installed.map((x) => x.name),
    r.available.map((x) => x.name),
  ];
  it.each<[string, string[][]]>([
    [
      '',
      [
        ['Beta', 'Delta'],
        ['Alpha Scans', 'Gamma'],
      ],
    ],
    ['  alpha ', [[], ['Alpha Scans']]],
    ['français', [['Delta'], ['Alpha Scans']]],
    ['multi', [[], ['Gamma']]],
    ['kanade.en', [['Beta'], []]],
    ['zzz', [[], []]],
  ])('%j', (text, want) => expect(names(filterExtensions(list, text))).toEqual(want));
});

describe('chapterLabel', () => {
  it.each<[string, number | undefined, string]>([
    ['Chapitre 1', 1, 'Chapitre 1'],
    ['Bonus', 3.5, 'Bonus · n° 3,5'],
    ['Ch.3', 3, 'Ch.3'],
    ['Ch. 3.5 Fin', 3.5, 'Ch. 3.5 Fin'],
    ['Chapitre 3,5', 3.5, 'Chapitre 3,5'],
    ['Chapitre 3,5', 3, 'Chapitre 3,5 · n° 3'],
    ['Chapitre 10', 1, 'Chapitre 10 · n° 1'],
    ['', 12, 'Chapitre 12'],
    ['  Épilogue ', undefined, 'Épilogue'],
    ['', undefined, 'Chapitre sans titre'],
  ])('%j n° %s → %j', (name, chapter_number, want) => expect(chapterLabel({ name, chapter_number })).toBe(want));
});
