// The catalogue screens against the real server and the stand-in Suwayomi
// program: search streaming in per source, a remote series beside the
// library, popular titles and the adult filter, extensions, hidden sources
// and a source put to sleep then woken. Each test has its own korvel and
// Suwayomi, on a phone and on a desktop.
import type { APIRequestContext, Page } from '@playwright/test';
import { expect, pairFirstContext, test, waitForLibrary } from './support/test';
import { startFakeSuwayomi, suwayomiEnv, waitForProviders, type FakeSuwayomi, type Scenario } from './support/suwayomi';
import type { FixtureSeries } from './support/library';

const library: FixtureSeries[] = [
  {
    folder: 'Le Chat Voyageur',
    chapters: [
      { folder: 'Chapitre 1', pages: 2 },
      { folder: 'Chapitre 2', pages: 2 },
    ],
  },
];

const src = (id: string, name: string, content_warning = 'SAFE') => ({ id, name, lang: 'fr', content_warning });
const chouette = src('106', 'Chouette Scans');

function scenario(behaviours: Scenario['behaviours'] = {}): Scenario {
  return {
    version: 'v2.3.2243',
    page_size: 2,
    sources: [
      src('101', 'Mangas Libres'),
      src('102', 'Lente Scans'),
      src('103', 'Nuit Rouge', 'MIXED'),
      src('104', 'Rose Interdite', 'NSFW'),
      src('105', 'Source Fragile'),
    ],
    mangas: [
      {
        source: '101',
        id: 1001,
        title: 'Le Chat Voyageur',
        author: 'Mira Sol',
        status: 'ONGOING',
        thumbnail_url: '/covers/1001.png',
        description: 'Un chat parcourt le monde de toit en toit.',
        genre: ['Aventure'],
      },
      { source: '101', id: 1002, title: 'Chat Noir Express', thumbnail_url: '/covers/1002.png' },
      // Past the first catalogue page (two titles a page).
      { source: '101', id: 1003, title: 'Le Grand Voyage' },
      { source: '102', id: 2001, title: 'Chat des Brumes' },
      { source: '103', id: 3001, title: 'Chat de Minuit' },
      { source: '104', id: 4001, title: 'Chat Écarlate' },
      { source: '105', id: 5001, title: 'Chat Fragile' },
      { source: '106', id: 6001, title: 'Chat Chouette' },
    ],
    chapters: {
      '1001': [
        { id: 90011, name: 'Chapitre 1', number: 1 },
        { id: 90012, name: 'Chapitre 2', number: 2 },
        { id: 90013, name: 'Chapitre 3', number: 3 },
        { id: 90014, name: 'Bonus', number: 3.5 },
      ],
    },
    files: [
      { path: '/covers/1001.png', png: [60, 90, 200, 40, 40] },
      { path: '/covers/1002.png', png: [60, 90, 40, 120, 200] },
    ],
    behaviours,
    extensions: [
      { pkg_name: 'eu.kanade.tachiyomi.extension.fr.libres', name: 'Mangas Libres', lang: 'fr', installed: true },
      {
        pkg_name: 'eu.kanade.tachiyomi.extension.fr.chouette',
        name: 'Chouette Scans',
        lang: 'fr',
        sources: [chouette],
      },
      { pkg_name: 'eu.kanade.tachiyomi.extension.en.owl', name: 'Owl Comics', lang: 'en' },
    ],
  };
}

interface Setup {
  base: string;
  fake: FakeSuwayomi;
}

const viewports = [
  ['phone', { width: 412, height: 860 }],
  ['desktop', { width: 1280, height: 800 }],
] as const;

const block = (page: Page, id: string) => page.locator(`.source-block[data-provider-id="${id}"]`);
const blockIds = (page: Page) =>
  page.locator('.source-block').evaluateAll((els) => els.map((e) => e.getAttribute('data-provider-id')));

/** Searches from the field and waits until every source has answered. */
async function searchFor(page: Page, text: string, settle = true) {
  const field = page.getByRole('searchbox', { name: 'Titre à rechercher' });
  await field.fill(text);
  await field.press('Enter');
  if (settle) {
    await expect(page.locator('.search-results')).toHaveAttribute('data-query', text.trim());
    await expect(page.locator('.search-results')).toHaveAttribute('data-pending', '0', { timeout: 15_000 });
  }
}

async function apiSearch(api: APIRequestContext, base: string, q: string, provider: string) {
  const res = await api.get(`${base}/api/v1/search`, { params: { q, provider_id: provider } });
  expect(res.ok(), await res.text()).toBeTruthy();
  return (await res.json()).results as { provider_id: string; error?: string; asleep?: boolean }[];
}

for (const [device, viewport] of viewports) {
  test.describe(`sources (${device})`, () => {
    let fake: FakeSuwayomi | undefined;
    test.afterEach(async () => {
      await fake?.stop();
      fake = undefined;
    });

    /** A korvel of its own against a fresh fake, and this page paired to it. */
    async function setup(
      page: Page,
      startServer: Parameters<Parameters<typeof test>[2]>[0]['startServer'],
      behaviours?: Scenario['behaviours'],
    ): Promise<Setup> {
      fake = await startFakeSuwayomi(scenario(behaviours));
      const server = await startServer({ series: library, env: suwayomiEnv(fake) });
      await page.setViewportSize(viewport);
      await pairFirstContext(page.context(), server.baseURL);
      await waitForLibrary(page.request, library.length, server.baseURL);
      await waitForProviders(page.request, server.baseURL, ['local', 'suwayomi-101', 'suwayomi-102']);
      return { base: server.baseURL, fake };
    }

    test('search streams in per source, keeps the query in the address and opens a remote series', async ({
      page,
      startServer,
    }) => {
      test.setTimeout(60_000);
      const { base } = await setup(page, startServer, { 'SearchManga:102': { delay_ms: 6000 } });
      await page.goto(`${base}/search`);
      await expect(page.getByRole('heading', { level: 1, name: 'Recherche' })).toBeVisible();
      await expect(page.locator('.nav-link.active:visible')).toHaveAttribute('href', '/search');

      // An empty field does nothing.
      await searchFor(page, '   ', false);
      await expect(page).toHaveURL(`${base}/search`);
      await expect(page.locator('.source-block')).toHaveCount(0);

      await searchFor(page, 'chat', false);
      await expect(page).toHaveURL(`${base}/search?q=chat`);
      // The slow source is still searching while the others already show their titles.
      await expect(block(page, 'suwayomi-101').locator('.card-title')).toHaveText([
        'Le Chat Voyageur',
        'Chat Noir Express',
      ]);
      await expect(block(page, 'local').locator('.card-title')).toHaveText(['Le Chat Voyageur']);
      await expect(block(page, 'suwayomi-102')).toHaveAttribute('data-state', 'loading');
      await expect(block(page, 'suwayomi-102')).toContainText('recherche…');
      // Library first, then the other sources by name.
      expect(await blockIds(page)).toEqual(['local', 'suwayomi-102', 'suwayomi-101', 'suwayomi-103', 'suwayomi-105']);
      await expect(block(page, 'suwayomi-102').locator('.card-title')).toHaveText(['Chat des Brumes'], {
        timeout: 15_000,
      });

      // Covers come through the server's proxy and load lazily.
      const cover = block(page, 'suwayomi-101').locator('img.cover').first();
      await expect(cover).toHaveAttribute('src', /^\/api\/v1\/remote\/cover\?u=/);
      await expect(cover).toHaveAttribute('loading', 'lazy');
      await expect.poll(() => cover.evaluate((el: HTMLImageElement) => el.complete && el.naturalWidth)).toBe(60);

      // A remote series, beside what the library already holds of it.
      await block(page, 'suwayomi-101')
        .getByRole('link', { name: /Le Chat Voyageur/ })
        .click();
      await expect(page).toHaveURL(`${base}/remote/suwayomi-101/1001`);
      await expect(page.getByRole('heading', { level: 1, name: 'Le Chat Voyageur' })).toBeVisible();
      await expect(page.locator('.facts')).toContainText('Mira Sol');
      await expect(page.locator('.facts')).toContainText('En cours');
      await expect(page.locator('.facts')).toContainText('Mangas Libres');
      await expect(page.getByText('Un chat parcourt le monde de toit en toit.')).toBeVisible();
      await expect(page.locator('.nav-link.active:visible')).toHaveAttribute('href', '/search');
      const rows = page.locator('.remote-chapter');
      await expect(rows.locator('.chapter-name')).toHaveText([
        'Chapitre 1',
        'Chapitre 2',
        'Chapitre 3',
        'Bonus · n° 3,5',
      ]);
      await expect(page.getByTestId('library-match')).toContainText('2 chapitres sur 4');
      await expect(page.locator('.remote-chapter[data-in-library="true"]')).toHaveCount(2);
      await expect(rows.nth(0)).toContainText('dans la bibliothèque');
      await expect(rows.nth(2)).not.toContainText('dans la bibliothèque');
      // Only the chapters the library lacks are offered for download.
      await expect(rows.nth(0).getByRole('button')).toHaveCount(0);
      await expect(rows.nth(1).getByRole('button')).toHaveCount(0);
      await expect(rows.nth(2).getByRole('button', { name: 'Télécharger Chapitre 3' })).toBeVisible();
      await expect(rows.nth(3).getByRole('button', { name: 'Télécharger Bonus · n° 3,5' })).toBeVisible();
      await expect(page.getByRole('button', { name: 'Télécharger les chapitres manquants (2)' })).toBeEnabled();

      // Back returns to the same search; reload repeats it.
      await page.goBack();
      await expect(page).toHaveURL(`${base}/search?q=chat`);
      await expect(page.getByRole('searchbox', { name: 'Titre à rechercher' })).toHaveValue('chat');
      await expect(block(page, 'suwayomi-101').locator('.card')).toHaveCount(2);
      await page.reload();
      await expect(block(page, 'suwayomi-101').locator('.card')).toHaveCount(2);

      // A library result opens the library's own series page.
      await block(page, 'local')
        .getByRole('link', { name: /Le Chat Voyageur/ })
        .click();
      await expect(page).toHaveURL(new RegExp(`${base}/manga/\\d+$`));
      await expect(page.getByRole('heading', { level: 1, name: 'Le Chat Voyageur' })).toBeVisible();

      // A source's catalogue, page by page.
      await page.goto(`${base}/source/suwayomi-101`);
      await expect(page.getByRole('heading', { level: 1, name: /Mangas Libres/ })).toBeVisible();
      await expect(page.locator('.catalogue-grid .card-title')).toHaveText(['Le Chat Voyageur', 'Chat Noir Express']);
      await page.getByRole('button', { name: 'Page suivante' }).click();
      await expect(page.locator('.catalogue-grid .card-title')).toHaveText([
        'Le Chat Voyageur',
        'Chat Noir Express',
        'Le Grand Voyage',
      ]);
      await expect(page.getByRole('button', { name: 'Page suivante' })).toHaveCount(0);
      await page.getByRole('button', { name: 'Nouveautés' }).click();
      await expect(page.getByRole('button', { name: 'Nouveautés' })).toHaveAttribute('aria-pressed', 'true');
      await expect(page.locator('.catalogue-grid .card')).toHaveCount(2);
      await expect(page.getByRole('button', { name: 'Page suivante' })).toBeVisible();
      await page.goto(`${base}/source/nulle-part`);
      await expect(page.getByRole('heading', { level: 1, name: 'Source inconnue' })).toBeVisible();
    });

    test('popular titles follow the adult filter', async ({ page, startServer }) => {
      test.setTimeout(60_000);
      const { base } = await setup(page, startServer);
      await page.goto(`${base}/discover`);
      await expect(page.getByRole('heading', { level: 1, name: 'Manga du moment' })).toBeVisible();
      await expect(block(page, 'suwayomi-101').locator('.card').first()).toBeVisible({ timeout: 15_000 });
      await expect(page.getByTestId('adult-filter')).toHaveAttribute('data-active', 'true');
      // Neither the mixed source nor the adult one shows while the filter is on.
      await expect(block(page, 'suwayomi-103')).toHaveCount(0);
      await expect(block(page, 'suwayomi-104')).toHaveCount(0);
      await expect(page.getByText('Chat de Minuit')).toHaveCount(0);

      await page.getByRole('link', { name: 'Changer dans les réglages' }).click();
      await expect(page).toHaveURL(`${base}/settings#sources-adult`);
      const adult = page.getByRole('checkbox', { name: 'Afficher le contenu adulte (+18)' });
      await expect(adult).not.toBeChecked();
      await expect(adult).toBeInViewport();
      await adult.check();
      await expect(page.getByText('Contenu adulte affiché.')).toBeVisible();
      await expect(adult).toBeChecked();

      await page.goBack();
      await expect(page).toHaveURL(`${base}/discover`);
      await expect(page.getByTestId('adult-filter')).toHaveAttribute('data-active', 'false', { timeout: 15_000 });
      await expect(block(page, 'suwayomi-103').locator('.card-title')).toHaveText(['Chat de Minuit']);
      await expect(block(page, 'suwayomi-104').locator('.card-title')).toHaveText(['Chat Écarlate']);
    });

    test('installing an extension brings its sources to the settings and the search', async ({ page, startServer }) => {
      test.setTimeout(60_000);
      const { base } = await setup(page, startServer);
      await page.goto(`${base}/settings`);
      await expect(page.getByTestId('suwayomi-status')).toContainText('Suwayomi v2.3.2243');
      await expect(page.getByTestId('suwayomi-status')).toHaveAttribute('data-reachable', 'true');
      // Languages offered from the catalogue, "all" as multilingual.
      await expect(page.getByRole('checkbox', { name: 'Multilingue' })).toBeChecked();
      await expect(page.getByRole('checkbox', { name: 'Français' })).toBeChecked();
      await expect(page.getByRole('checkbox', { name: 'Anglais' })).not.toBeChecked();

      const row = page.locator('.ext-row[data-pkg="eu.kanade.tachiyomi.extension.fr.chouette"]');
      await expect(page.locator('.source-row[data-provider-id="suwayomi-106"]')).toHaveCount(0);
      await row.getByRole('button', { name: 'Installer Chouette Scans' }).click();
      await expect(page.getByText('« Chouette Scans » ajoutée', { exact: false })).toBeVisible();
      await expect(row.getByRole('button', { name: 'Retirer Chouette Scans' })).toBeVisible();
      await expect(page.getByRole('list', { name: 'Extensions installées' })).toContainText('Chouette Scans');
      await expect(page.locator('.source-row[data-provider-id="suwayomi-106"]')).toContainText('Chouette Scans');
      await expect(page.locator('.state-row[data-provider-id="suwayomi-106"]')).toHaveAttribute('data-state', 'active');

      await page.locator('.nav-link[href="/search"]:visible').click();
      await searchFor(page, 'chat');
      await expect(block(page, 'suwayomi-106').locator('.card-title')).toHaveText(['Chat Chouette']);

      // With the source engine gone, the settings say so and the extensions carry the server's message.
      await fake!.stop();
      await page.goto(`${base}/settings`);
      await expect(page.getByTestId('suwayomi-status')).toHaveAttribute('data-reachable', 'false');
      await expect(page.getByTestId('suwayomi-status')).toContainText('Aucun moteur de sources ne répond');
      await expect(page.locator('.extensions .form-error')).toHaveText(
        'Impossible de lister les sources — le moteur de sources ne répond pas',
      );
    });

    test('a hidden source is no longer searched', async ({ page, startServer }) => {
      test.setTimeout(60_000);
      const { base } = await setup(page, startServer);
      await page.goto(`${base}/settings`);
      const row = page.locator('.source-row[data-provider-id="suwayomi-101"]');
      await row.getByRole('button', { name: 'Masquer Mangas Libres' }).click();
      await expect(page.getByText('« Mangas Libres » est masquée', { exact: false })).toBeVisible();
      await expect(row).toContainText('Masquée');
      const state = page.locator('.state-row[data-provider-id="suwayomi-101"]');
      await expect(state).toHaveAttribute('data-state', 'hidden');
      await expect(state.getByRole('button', { name: 'Réafficher Mangas Libres' })).toBeVisible();

      // The order: moving a source up is kept.
      const order = page.locator('.source-list .source-row');
      await expect(order).toHaveCount(5);
      await page.getByRole('button', { name: 'Monter « Source Fragile »' }).click();
      await expect
        .poll(async () => (await (await page.request.get(`${base}/api/v1/sources/order`)).json()).order)
        .toEqual(['suwayomi-102', 'suwayomi-101', 'suwayomi-105', 'suwayomi-103']);

      await page.goto(`${base}/search?q=chat`);
      await expect(block(page, 'suwayomi-102').locator('.card')).toHaveCount(1, { timeout: 15_000 });
      await expect(block(page, 'suwayomi-101')).toHaveCount(0);
      expect(await blockIds(page)).toEqual(['local', 'suwayomi-102', 'suwayomi-105', 'suwayomi-103']);
    });

    test('a source that keeps failing is put to sleep, explained, and woken', async ({ page, startServer }) => {
      test.setTimeout(90_000);
      const { base } = await setup(page, startServer, { 'SearchManga:105': { errors: ['Source en panne'] } });
      await page.goto(`${base}/search?q=chat`);
      const fragile = block(page, 'suwayomi-105');
      await expect(fragile).toHaveAttribute('data-state', 'unavailable');
      await expect(fragile).toContainText('source indisponible');
      await expect(block(page, 'suwayomi-101').locator('.card')).toHaveCount(2);
      // Two more failures: asleep for the next search.
      for (const q of ['chat noir', 'brumes']) await searchFor(page, q);
      await expect(page).toHaveURL(`${base}/search?q=brumes`);
      await expect(fragile).toHaveAttribute('data-state', 'unavailable');
      await searchFor(page, 'chat');
      await expect(fragile).toHaveAttribute('data-state', 'asleep');
      await expect(fragile).toContainText('source en pause');
      await expect(fragile).toContainText("Mise en pause : la source n'a pas répondu.");
      await expect(fragile).toContainText(/Nouvel essai automatique (le \d+ \S+ )?à \d\d:\d\d\./);

      // Waking asks it again at once (it still fails, so it is unavailable again).
      await fragile.getByRole('button', { name: 'Réessayer' }).click();
      await expect(fragile).toHaveAttribute('data-state', 'unavailable');

      // Asleep again, then shown and woken from the settings.
      for (let i = 0; i < 2; i++) await apiSearch(page.request, base, 'chat', 'suwayomi-105');
      await page.goto(`${base}/settings`);
      const state = page.locator('.state-row[data-provider-id="suwayomi-105"]');
      await expect(state).toHaveAttribute('data-state', 'asleep');
      await expect(state).toContainText('En pause');
      await expect(state).toContainText("Mise en pause : la source n'a pas répondu.");
      await expect(state).toContainText(/Nouvel essai automatique (le \d+ \S+ )?à \d\d:\d\d\./);
      await state.getByRole('button', { name: 'Réessayer Source Fragile' }).click();
      await expect(state).toHaveAttribute('data-state', 'active');
      await expect(state).toContainText('Interrogée normalement.');
    });
  });
}
