// The `test` every browser spec imports: the shared server's address, an API
// client paired as the first device, paired pages, and fresh servers.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test as base, request, type APIRequestContext, type BrowserContext, type Page } from '@playwright/test';
import { pairContext } from './api';
import { writeFixtureLibrary, type FixtureSeries } from './library';
import { startKorvel, type KorvelServer, type StartOptions } from './server';

export { expect } from '@playwright/test';
export { fixtureSeries, xssTitle, writeFixtureLibrary } from './library';
export { issueCode, pairContext, pairFirstContext, pairFirstDevice, waitForLibrary } from './api';

interface Fixtures {
  /** API client of the shared server, paired as its first device. */
  admin: APIRequestContext;
  /** A page whose browser context is paired as its own device. */
  pairedPage: Page;
  /** Pairs any browser context as a new device of the shared server. */
  pair: (context: BrowserContext, name: string) => Promise<{ id: number; name: string }>;
  /** Starts a server of its own (fresh data folder); stopped after the test. */
  startServer: (opts?: Partial<StartOptions> & { series?: FixtureSeries[] }) => Promise<KorvelServer>;
  /** Series id of the shared library by folder name. */
  seriesId: (folder: string) => Promise<number>;
}

export const test = base.extend<Fixtures>({
  baseURL: async ({}, use) => {
    const url = process.env.KORVEL_E2E_BASE_URL;
    if (!url) throw new Error('KORVEL_E2E_BASE_URL is not set: run through the Playwright config');
    await use(url);
  },

  admin: async ({ baseURL }, use) => {
    const ctx = await request.newContext({ baseURL, storageState: process.env.KORVEL_E2E_ADMIN_STATE });
    await use(ctx);
    await ctx.dispose();
  },

  pair: async ({ baseURL, admin }, use) => {
    await use((context, name) => pairContext(context, baseURL!, admin, name));
  },

  pairedPage: async ({ context, page, pair }, use) => {
    await pair(context, 'e2e-browser');
    await use(page);
  },

  startServer: async ({}, use) => {
    const started: { server: KorvelServer; work?: string }[] = [];
    await use(async (opts = {}) => {
      let libraryDir = opts.libraryDir ?? process.env.KORVEL_E2E_LIBRARY!;
      let work: string | undefined;
      if (opts.series) {
        work = mkdtempSync(join(tmpdir(), 'korvel-e2e-lib-'));
        libraryDir = join(work, 'library');
        writeFixtureLibrary(libraryDir, opts.series);
      }
      const server = await startKorvel({ ...opts, libraryDir });
      started.push({ server, work });
      return server;
    });
    for (const { server, work } of started) {
      await server.stop();
      if (work) rmSync(work, { recursive: true, force: true });
    }
  },

  seriesId: async ({ admin }, use) => {
    await use(async (folder) => {
      const res = await admin.get('/api/v1/mangas');
      const { mangas } = (await res.json()) as { mangas: { id: number; title: string }[] };
      const m = mangas.find((x) => x.title === folder);
      if (!m) throw new Error(`series ${folder} not in the library`);
      return m.id;
    });
  },
});
