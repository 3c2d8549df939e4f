// Following a library series through a source: the relay from the series
// page, the source publishing chapters, a check from home and the count
// cleared. Time passing is the stored check time moved back six hours.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { expect, pairFirstContext, test, waitForLibrary } from './support/test';
import { startFakeSuwayomi, suwayomiEnv, waitForProviders, type FakeSuwayomi } from './support/suwayomi';
import type { FixtureSeries } from './support/library';

const library: FixtureSeries[] = [
  {
    folder: 'Les Veilleurs',
    chapters: [
      { folder: 'Chapitre 1', pages: 2 },
      { folder: 'Chapitre 2', pages: 2 },
    ],
  },
];

const chapters = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ id: 7000 + i + 1, name: `Chapitre ${i + 1}`, number: i + 1 }));

/** Six hours pass for every follow. */
function sixHoursLater(dataDir: string) {
  execFileSync('sqlite3', [
    join(dataDir, 'korvel.db'),
    "UPDATE manga_follows SET last_checked_at = strftime('%Y-%m-%dT%H:%M:%fZ', last_checked_at, '-361 minutes') WHERE last_checked_at <> '';",
  ]);
}

const viewports = [
  ['phone', { width: 412, height: 860 }],
  ['desktop', { width: 1280, height: 800 }],
] as const;

for (const [device, viewport] of viewports) {
  test.describe(`follows (${device})`, () => {
    let fake: FakeSuwayomi | undefined;
    test.afterEach(async () => {
      await fake?.stop();
      fake = undefined;
    });

    test('relay a series to a source, see its new chapters on home and clear them', async ({ page, startServer }) => {
      test.setTimeout(60_000);
      fake = await startFakeSuwayomi({
        sources: [{ id: '301', name: 'Veille Scans', lang: 'fr' }],
        mangas: [{ source: '301', id: 3100, title: 'Les Veilleurs' }],
        chapters: { '3100': chapters(4) },
      });
      const server = await startServer({ series: library, env: suwayomiEnv(fake) });
      await page.setViewportSize(viewport);
      await pairFirstContext(page.context(), server.baseURL);
      await waitForLibrary(page.request, 1, server.baseURL);
      await waitForProviders(page.request, server.baseURL, ['suwayomi-301']);
      const list = await (await page.request.get(`${server.baseURL}/api/v1/mangas`)).json();
      const id = list.mangas[0].id as number;

      // Nothing followed: home shows no news section.
      await page.goto(`${server.baseURL}/accueil`);
      await expect(page.getByRole('heading', { name: 'Continuer la lecture' })).toBeVisible();
      await expect(page.getByRole('heading', { name: /Nouveaux chapitres/ })).toHaveCount(0);

      // The relay from the series page: the source's chapter 3 follows the library's 2.
      await page.goto(`${server.baseURL}/manga/${id}`);
      await page.getByRole('button', { name: 'Source de relève' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('button', { name: 'Chercher' }).click();
      await dialog.getByRole('button', { name: 'Les Veilleurs' }).click();
      await expect(dialog.getByRole('combobox', { name: 'Reprendre à partir du chapitre' })).toHaveValue('7003');
      await dialog.getByRole('button', { name: 'Valider la relève' }).click();
      await expect(page.getByText('Source de relève enregistrée : Veille Scans.', { exact: false })).toBeVisible();
      await expect(page.getByRole('button', { name: 'Ne plus suivre' })).toBeVisible();

      // The source publishes two more chapters; six hours later a check finds 3 and 4 plus those.
      const put = await page.request.put(`${fake.url}/_fake/chapters/3100`, { data: chapters(6) });
      expect(put.status()).toBe(204);
      sixHoursLater(server.dataDir);
      await page.goto(`${server.baseURL}/accueil`);
      const news = page.locator('.new-chapters');
      await expect(news.getByRole('heading', { name: /Nouveaux chapitres/ })).toBeVisible();
      await news.getByRole('button', { name: 'Vérifier maintenant' }).click();
      await expect(news.locator('.count-badge')).toHaveText('4');
      const item = news.locator(`.news-item[data-manga-id="${id}"]`);
      await expect(item).toContainText('4 nouveaux chapitres');
      await expect(item.getByRole('link', { name: 'Les Veilleurs' })).toHaveAttribute('href', `/manga/${id}`);

      await item.getByRole('button', { name: 'Marquer « Les Veilleurs » comme vu' }).click();
      await expect(news.locator('.count-badge')).toHaveCount(0);
      await expect(news).toContainText('Rien de neuf dans les séries suivies.');

      // Unfollowed from the series page: the section goes away.
      await page.goto(`${server.baseURL}/manga/${id}`);
      await page.getByRole('button', { name: 'Ne plus suivre' }).click();
      await expect(page.getByRole('button', { name: 'Suivre', exact: true })).toBeVisible();
      await page.goto(`${server.baseURL}/accueil`);
      await expect(page.getByRole('heading', { name: 'Continuer la lecture' })).toBeVisible();
      await expect(page.locator('.new-chapters')).toHaveCount(0);
    });
  });
}
