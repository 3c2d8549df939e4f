// Every call the web reader makes must name a route the server serves: a
// call to a missing route fails at once for the reader (404), so a new
// client call fails this test until its route is registered and listed here.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { libraryApi } from '../components/library-settings/api';
import { importApi, uploadArchive, uploadRoute } from '../components/library-tools/api';
import { api, backupURL, eventsURL, request, startFirstReads } from './index';

// The routes registered (uncommented) in src/app/router.cpp, under /api/v1.
const served = [
  'POST /auth/pair',
  'GET /auth/pairing-status',
  'GET /auth/state',
  'POST /auth/logout',
  'GET /auth/me',
  'POST /auth/pairing-code',
  'GET /devices',
  'DELETE /devices/{}',
  'GET /mangas',
  'GET /mangas/{}',
  'PUT /mangas/{}/metadata',
  'POST /mangas/{}/metadata/from-source',
  'POST /mangas/{}/refresh-metadata',
  'PUT /mangas/{}/cover',
  'POST /mangas/{}/favorite',
  'DELETE /mangas/{}/favorite',
  'POST /mangas/{}/archive',
  'DELETE /mangas/{}/archive',
  'GET /categories',
  'PUT /mangas/{}/categories',
  'DELETE /mangas/{}',
  'PUT /library/sort',
  'GET /history',
  'GET /onboarding',
  'GET /mangas/{}/bookmarks',
  'POST /bookmarks',
  'DELETE /bookmarks/{}',
  'GET /covers/{}',
  'POST /library/rescan',
  'GET /library/settings',
  'PUT /library/settings',
  'POST /library/browse-folder',
  'POST /library/open-folder',
  'GET /chapters/{}/pages',
  'POST /chapters/{}/read',
  'DELETE /chapters/{}',
  'GET /pages/{}/image',
  'GET /progress/{}',
  'POST /progress',
  'POST /mangas/{}/progress/position',
  'GET /reader-settings/defaults',
  'PUT /reader-settings/defaults',
  'GET /mangas/{}/reader-settings',
  'PUT /mangas/{}/reader-settings',
  'GET /stats',
  'GET /events',
  'GET /search',
  'GET /sources',
  'POST /sources/{}/wake',
  'GET /sources/{}/browse',
  'GET /sources/order',
  'PUT /sources/order',
  'GET /sources/hidden',
  'PUT /sources/hidden',
  'GET /sources/state',
  'GET /discover/popular',
  'GET /remote/manga',
  'GET /remote/cover',
  'GET /suwayomi/status',
  'GET /suwayomi/extensions',
  'POST /suwayomi/extensions/{}/install',
  'POST /suwayomi/extensions/{}/uninstall',
  'GET /suwayomi/settings',
  'PUT /suwayomi/settings',
  'GET /follows',
  'POST /follows/seen',
  'POST /follows/check',
  'POST /follows/{}/seen',
  'POST /mangas/{}/follow',
  'DELETE /mangas/{}/follow',
  'POST /mangas/{}/relay',
  'GET /remote-access/status',
  'POST /remote-access/launch',
  'GET /remote/alias',
  'PUT /remote/alias',
  'GET /readahead',
  'PUT /readahead',
  'POST /mangas/{}/readahead',
  'POST /import',
  'POST /import/scan-library',
  'POST /import/{}/confirm',
  'DELETE /import/{}',
  'GET /integrity',
  'POST /integrity/check',
  'GET /backup',
  'POST /restore',
  'GET /restore/status',
  'POST /restore/{}/confirm',
  'DELETE /restore/{}',
  'GET /diagnostic',
  'GET /storage',
  'PUT /storage',
  'GET /downloads',
  'POST /downloads',
  'POST /downloads/batch',
  'DELETE /downloads/history',
  'POST /downloads/{}/retry',
  'POST /downloads/{}/cancel',
  'GET /update/status',
  'POST /update/check',
  'POST /update/install',
];

const ID = 7301;

/** "GET /mangas/{}" from a request the client made. */
function routeOf(method: string, url: string): string {
  const path = new URL(url, 'http://korvel.test').pathname;
  expect(path.startsWith('/api/v1/'), `${method} ${path} is not under /api/v1`).toBe(true);
  return `${method} ${path.slice('/api/v1'.length).replace(new RegExp(`/${ID}(?=/|$)`, 'g'), '/{}')}`;
}

/** Calls every function of an endpoint table with placeholder arguments and records its route. */
async function clientRoutes(table: Record<string, (...args: never[]) => Promise<unknown>>) {
  const seen = new Map<string, string>();
  for (const [name, fn] of Object.entries(table)) {
    const fetchMock = vi.fn(
      async () => new Response('{}', { status: 200, headers: { 'Content-Type': 'application/json' } }),
    );
    vi.stubGlobal('fetch', fetchMock);
    const args = Array.from({ length: fn.length }, () => ID) as never[];
    await fn(...args).catch(() => {});
    expect(fetchMock, `${name} makes one request`).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    seen.set(name, routeOf(init.method ?? 'GET', url));
  }
  return seen;
}

afterEach(() => vi.unstubAllGlobals());

describe('client routes', () => {
  it.each([
    ['api', api],
    ['libraryApi', libraryApi],
    ['importApi', importApi],
  ] as const)('every %s call names a served route', async (_name, table) => {
    const routes = await clientRoutes(table as unknown as Record<string, (...args: never[]) => Promise<unknown>>);
    expect(routes.size).toBeGreaterThan(0);
    const missing = [...routes].filter(([, r]) => !served.includes(r)).map(([n, r]) => `${n}: ${r}`);
    expect(missing).toEqual([]);
  });

  it('the archive upload (sent through XMLHttpRequest for its progress) is served', async () => {
    const opened: string[] = [];
    class FakeXHR {
      upload = { onprogress: null };
      status = 200;
      responseText = '{"id":"x"}';
      withCredentials = false;
      responseType = '';
      onload: (() => void) | null = null;
      open(method: string, url: string) {
        opened.push(routeOf(method, url));
      }
      send() {
        this.onload?.();
      }
      abort() {}
    }
    vi.stubGlobal('XMLHttpRequest', FakeXHR);
    await uploadArchive(new File(['x'], 'a.cbz'), () => {});
    expect(opened).toEqual(['POST /import']);
    expect(served).toContain(routeOf('POST', uploadRoute));
  });

  it('the event stream and the backup download are served', () => {
    expect(served).toContain(routeOf('GET', eventsURL));
    expect(served).toContain(routeOf('GET', backupURL));
  });

  it('the reads started with the script are served', () => {
    const fetchMock = vi.fn(async () => new Response('{}', { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    startFirstReads(true);
    const routes = (fetchMock.mock.calls as unknown as [string][]).map(([url]) => routeOf('GET', url));
    expect(routes).toEqual(['GET /auth/state', 'GET /mangas']);
    for (const r of routes) expect(served).toContain(r);
  });

  it('spots a call to a route the server does not serve', async () => {
    const routes = await clientRoutes({ rename: (id: number) => request('PUT', `/api/v1/mangas/${id}/rename`) });
    expect(routes.get('rename')).toBe('PUT /mangas/{}/rename');
    expect(served).not.toContain(routes.get('rename'));
  });

  it('only the endpoint tables talk to the server', () => {
    // A module that builds its own /api/ address or calls fetch would escape the check above.
    const sources = import.meta.glob<string>(['../**/*.ts', '../**/*.tsx', '!../**/*.test.ts', '!../**/*.test.tsx'], {
      query: '?raw',
      import: 'default',
      eager: true,
    });
    const allowed = new Set([
      './client.ts',
      './index.ts',
      '../components/library-settings/api.ts',
      '../components/library-tools/api.ts',
    ]);
    expect(Object.keys(sources)).toContain('../screens/reader/controller.ts');
    const offenders = Object.entries(sources)
      .filter(([path, text]) => !allowed.has(path) && /['"`]\/api\/|\bfetch\(|\brequest[<(]/.test(text))
      .map(([path]) => path);
    expect(offenders).toEqual([]);
  });
});
