// Downloading from a source against the real server and the stand-in
// Suwayomi program, on a 360-pixel phone: chapters queued from a remote
// series move through running to completed on the downloads screen without a
// reload, land in the library and open in the reader; and the storage guard
// holds a download while the minimum of free space is above what the disk has,
// then lets it through once lowered.
import type { Locator, Page } from '@playwright/test';
import { expect, pairFirstContext, test } from './support/test';
import { startFakeSuwayomi, suwayomiEnv, waitForProviders, type FakeSuwayomi, type Scenario } from './support/suwayomi';

type PNG = [number, number, number, number, number];

const provider = 'suwayomi-201';
const title = 'La Forge des Vents';
const pagesOf = (chapter: number) => [1, 2, 3].map((p) => `/pages/${chapter}/${p}.png`);

// Page 2 of chapters 1 and 2 comes late, so each job is seen running at 2 of 3 pages.
const scenario: Scenario = {
  sources: [{ id: '201', name: 'Scans du Vent', lang: 'fr' }],
  mangas: [{ source: '201', id: 2100, title }],
  chapters: {
    '2100': [
      { id: 21001, name: 'Chapitre 1', number: 1 },
      { id: 21002, name: 'Chapitre 2', number: 2 },
      { id: 21003, name: 'Chapitre 3', number: 3 },
    ],
  },
  pages: { '21001': pagesOf(21001), '21002': pagesOf(21002), '21003': pagesOf(21003) },
  files: [21001, 21002, 21003].flatMap((c, i) =>
    pagesOf(c).map((path, p) => ({ path, png: [300, 450, 60 * i + 40, 30 * p + 80, 120] as PNG })),
  ),
  behaviours: {
    'GET /pages/21001/2.png': { delay_ms: 5000 },
    'GET /pages/21002/2.png': { delay_ms: 5000 },
  },
};

const job = (page: Page, group: string, chapter: string): Locator =>
  page.locator(`.job-group[data-group="${group}"] .job`, { hasText: chapter });
const row = (page: Page, remoteId: number) => page.locator(`.remote-chapter[data-remote-chapter-id="${remoteId}"]`);

test.describe('downloads', () => {
  let fake: FakeSuwayomi | undefined;
  test.afterEach(async () => {
    await fake?.stop();
    fake = undefined;
  });

  test('two chapters from a remote series run and complete live, then one is read', async ({
    startServer,
    page,
    context,
  }) => {
    test.setTimeout(90_000);
    fake = await startFakeSuwayomi(scenario);
    const server = await startServer({ series: [], env: suwayomiEnv(fake) });
    await page.setViewportSize({ width: 360, height: 800 });
    await pairFirstContext(context, server.baseURL);
    await waitForProviders(page.request, server.baseURL, [provider]);

    // The downloads screen is open beside the series and is never reloaded.
    const queue = await context.newPage();
    await queue.setViewportSize({ width: 360, height: 800 });
    await queue.goto(`${server.baseURL}/downloads`);
    await expect(queue.getByRole('heading', { level: 1, name: 'Téléchargements' })).toBeVisible();
    await expect(queue.getByText('Aucun téléchargement.')).toBeVisible();
    await expect(queue.getByTestId('storage-state')).toContainText('libres sur le disque de la bibliothèque');
    await queue.evaluate(() => ((window as unknown as { kept: boolean }).kept = true));

    await page.goto(`${server.baseURL}/remote/${provider}/2100`);
    await expect(page.getByRole('heading', { level: 1, name: title })).toBeVisible();
    await expect(page.getByRole('button', { name: 'Télécharger les chapitres manquants (3)' })).toBeEnabled();
    // One chapter by its own button, one through the selection.
    await page.getByRole('button', { name: 'Télécharger Chapitre 1' }).click();
    await expect(row(page, 21001)).toHaveAttribute('data-download-state', /queued|running/);
    await page.getByRole('checkbox', { name: 'Chapitre 2' }).check();
    await page.getByRole('button', { name: 'Télécharger la sélection (1)' }).click();
    await expect(page.getByText('1 chapitre mis en file.')).toBeVisible();
    await expect(row(page, 21002)).toHaveAttribute('data-download-state', /queued|running/);
    await expect(page.getByRole('button', { name: 'Télécharger les chapitres manquants (1)' })).toBeEnabled();

    // Nothing on a 360-pixel phone scrolls sideways.
    const sideways = (p: Page) =>
      p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);

    // Both run, held at 2 of 3 pages by the slow page, then complete; the
    // series page follows along.
    const atTwoOfThree = (chapter: string) =>
      expect(job(queue, 'running', chapter).getByRole('progressbar')).toHaveAttribute('aria-valuetext', '2 / 3 pages');
    await atTwoOfThree('Chapitre 1');
    await expect(row(page, 21001)).toHaveAttribute('data-download-state', 'running');
    await atTwoOfThree('Chapitre 2');
    await expect(row(page, 21002).locator('.tag')).toHaveText('téléchargement 2 / 3');
    expect(await sideways(queue)).toBe(0);
    expect(await sideways(page)).toBe(0);
    for (const chapter of ['Chapitre 1', 'Chapitre 2']) {
      await expect(job(queue, 'completed', chapter)).toBeVisible({ timeout: 20_000 });
      await expect(job(queue, 'completed', chapter).getByRole('progressbar')).toHaveAttribute('aria-valuenow', '100');
    }
    await expect(queue.locator('.job-group[data-group="running"]')).toHaveCount(0);
    expect(await queue.evaluate(() => (window as unknown as { kept?: boolean }).kept)).toBe(true);

    // The series page marks them as in the library by itself; chapter 3 is still offered.
    await expect(row(page, 21001)).toHaveAttribute('data-download-state', 'library');
    await expect(row(page, 21002)).toHaveAttribute('data-download-state', 'library');
    await expect(row(page, 21003)).toHaveAttribute('data-download-state', 'none');
    await expect(page.getByRole('link', { name: 'Ouvrir dans ma bibliothèque' })).toBeVisible();

    // From the queue to the library series, then the reader.
    await job(queue, 'completed', 'Chapitre 1').getByRole('link', { name: title }).click();
    await expect(queue.getByRole('heading', { level: 1, name: title })).toBeVisible();
    await queue.locator('.chapter', { hasText: 'Chapitre 1' }).getByRole('link').click();
    await expect(queue.getByTestId('reader-counter')).toContainText('/ 3');
    const img = queue.locator('img[data-file]').first();
    await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.complete && el.naturalWidth)).toBe(300);

    // Clearing the history empties the screen.
    await queue.goto(`${server.baseURL}/downloads`);
    await queue.getByRole('button', { name: 'Effacer l’historique' }).click();
    await expect(queue.getByText('2 téléchargements retirés de l’historique.')).toBeVisible();
    await expect(queue.getByText('Aucun téléchargement.')).toBeVisible();
  });

  test('a minimum of free space above the disk holds a download until it is lowered', async ({ startServer, page }) => {
    test.setTimeout(60_000);
    fake = await startFakeSuwayomi(scenario);
    const server = await startServer({ series: [], env: suwayomiEnv(fake) });
    await page.setViewportSize({ width: 360, height: 800 });
    await pairFirstContext(page.context(), server.baseURL);
    await waitForProviders(page.request, server.baseURL, [provider]);

    await page.goto(`${server.baseURL}/downloads`);
    const state = page.getByTestId('storage-state');
    await expect(state).toContainText('minimum gardé : 2\u00a0Go');
    // By keyboard: the field, a value no disk here has free, Enter.
    const minimum = page.getByLabel(/Garder au moins/);
    await minimum.focus();
    await page.keyboard.press('ControlOrMeta+A');
    await page.keyboard.type('100000');
    await page.keyboard.press('Enter');
    await expect(page.getByRole('alert').filter({ hasText: 'Téléchargements en pause' })).toContainText(
      'sous le minimum de 97,7\u00a0To',
    );

    const queued = await page.request.post(`${server.baseURL}/api/v1/downloads`, {
      data: { provider_id: provider, remote_manga_id: '2100', remote_chapter_id: '21003' },
    });
    expect(queued.status()).toBe(201);
    const held = job(page, 'queued', 'Chapitre 3');
    await expect(held).toContainText('En pause : espace disque insuffisant');
    // Cancelled, then queued again: still held.
    await held.getByRole('button', { name: `Annuler ${title} — Chapitre 3` }).press('Enter');
    const cancelled = job(page, 'cancelled', 'Chapitre 3');
    await expect(cancelled).toContainText('Annulé');
    await cancelled.getByRole('button', { name: `Réessayer ${title} — Chapitre 3` }).press('Enter');
    await expect(held).toContainText('En pause : espace disque insuffisant');

    await minimum.fill('0');
    await minimum.press('Enter');
    await expect(state).toContainText('Garde désactivée');
    await expect(page.getByRole('alert').filter({ hasText: 'Téléchargements en pause' })).toHaveCount(0);
    // Released at once by the new minimum, not at the queue's next look 30 seconds later.
    await expect(job(page, 'completed', 'Chapitre 3')).toBeVisible({ timeout: 20_000 });
  });
});
