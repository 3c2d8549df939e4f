// Helpers of the reader specs: a server of their own (they change reader
// settings, progress, bookmarks and the page aspect), settings writes, the
// page aspect set in the database, and real touch gestures.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  expect,
  type APIRequestContext,
  type Browser,
  type BrowserContext,
  type BrowserContextOptions,
  type Page,
} from '@playwright/test';
import { pairContext, pairFirstDevice, waitForLibrary } from './api';
import { writeFixtureLibrary, type FixtureSeries } from './library';
import { startKorvel, type KorvelServer } from './server';

export const readerSeries: FixtureSeries[] = [
  {
    folder: 'Lecture Suivie',
    chapters: [
      { folder: 'Chapitre 1', pages: 4 },
      { folder: 'Chapitre 2', pages: 3 },
    ],
  },
  {
    // Files of 1000 × 4600 pixels, each holding several real pages.
    folder: 'Pile Haute',
    chapters: [
      { folder: 'Chapitre 1', pages: 3, width: 1000, height: 4600 },
      { folder: 'Chapitre 2', pages: 2, width: 1000, height: 4600 },
    ],
  },
];

export interface ReaderServer {
  server: KorvelServer;
  admin: APIRequestContext;
  baseURL: string;
  series(folder: string): Promise<{ id: number; chapters: { id: number; chapter_key: string }[] }>;
  /** A browser context paired as its own device. */
  newContext(browser: Browser, name: string, opts?: BrowserContextOptions): Promise<BrowserContext>;
  stop(): Promise<void>;
}

export async function startReaderServer(series: FixtureSeries[] = readerSeries): Promise<ReaderServer> {
  const work = mkdtempSync(join(tmpdir(), 'korvel-e2e-reader-'));
  const libraryDir = join(work, 'library');
  writeFixtureLibrary(libraryDir, series);
  const server = await startKorvel({ libraryDir });
  const baseURL = server.baseURL;
  const admin = await pairFirstDevice(baseURL, 'e2e-reader-admin');
  await waitForLibrary(admin, series.length);
  const contexts: BrowserContext[] = [];
  return {
    server,
    admin,
    baseURL,
    async series(folder) {
      const { mangas } = (await (await admin.get('/api/v1/mangas')).json()) as {
        mangas: { id: number; title: string }[];
      };
      const m = mangas.find((x) => x.title === folder);
      if (!m) throw new Error(`series ${folder} not in the library`);
      const detail = await (await admin.get(`/api/v1/mangas/${m.id}`)).json();
      return { id: m.id, chapters: detail.chapters };
    },
    async newContext(browser, name, opts = {}) {
      const ctx = await browser.newContext({ baseURL, locale: 'fr-FR', ...opts });
      contexts.push(ctx);
      await pairContext(ctx, baseURL, admin, name);
      return ctx;
    },
    async stop() {
      for (const c of contexts) await c.close().catch(() => {});
      await admin.dispose();
      await server.stop();
      rmSync(work, { recursive: true, force: true });
    },
  };
}

export const builtinSettings = {
  reading_mode: 'rtl',
  double_page: false,
  fit_mode: 'width',
  zoom_level: 1,
  page_spacing: 8,
  preload_count: 3,
  invert_tap_zones: false,
  auto_mark_read: true,
  auto_next_chapter: false,
  background: 'black',
  brightness: 1,
  contrast: 1,
  color_filter: 'none',
  hud_auto_hide: true,
  hud_reveal: 'tap',
  reading_width: 700,
  swipe_only: false,
  double_page_offset: false,
};

/** Writes a series' shared reader settings (the whole object, as the endpoint wants). */
export async function putReaderSettings(
  api: APIRequestContext,
  mangaId: number,
  patch: Partial<typeof builtinSettings>,
) {
  const res = await api.put(`/api/v1/mangas/${mangaId}/reader-settings`, { data: { ...builtinSettings, ...patch } });
  expect(res.ok(), await res.text()).toBeTruthy();
}

/** Sets the measured page aspect of a series directly in the server's database. */
export function setPageAspect(server: KorvelServer, mangaId: number, aspect: number) {
  execFileSync('sqlite3', [
    '-cmd',
    '.timeout 5000',
    join(server.dataDir, 'korvel.db'),
    `UPDATE mangas SET page_aspect = ${Number(aspect)} WHERE id = ${Number(mangaId)};`,
  ]);
}

/** A one-finger horizontal swipe through real touch events (dx < 0: the finger moves left). */
export async function swipe(page: Page, dx: number, y = 430) {
  const cdp = await page.context().newCDPSession(page);
  const width = page.viewportSize()?.width ?? 412;
  const x0 = dx < 0 ? Math.round(width * 0.75) : Math.round(width * 0.25);
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: x0, y }] });
  for (let i = 1; i <= 6; i++) {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: x0 + (dx * i) / 6, y }] });
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}

/** The progress the server holds for a series. */
export async function serverProgress(api: APIRequestContext, mangaId: number) {
  const res = await api.get(`/api/v1/progress/${mangaId}`);
  if (res.status() === 404) return null;
  expect(res.ok(), await res.text()).toBeTruthy();
  return (await res.json()) as {
    chapter_id: number;
    page_index: number;
    scroll_ratio: number;
    completed: boolean;
    device_name: string;
    reader_session_id: string;
    client_sequence: number;
  };
}
