import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { expect, pairFirstContext, test, waitForLibrary, xssTitle } from './support/test';

interface Chapter {
  id: number;
  chapter_key: string;
  page_count: number;
}

async function chapters(admin: APIRequestContext, mangaId: number): Promise<Chapter[]> {
  const res = await admin.get(`/api/v1/mangas/${mangaId}`);
  expect(res.ok()).toBeTruthy();
  return (await res.json()).chapters;
}

async function setPosition(admin: APIRequestContext, mangaId: number, chapterId: number, page: number) {
  const res = await admin.post(`/api/v1/mangas/${mangaId}/progress/position`, {
    data: { chapter_id: chapterId, page },
  });
  expect(res.ok(), await res.text()).toBeTruthy();
}

const rowNames = (page: import('@playwright/test').Page) => page.locator('.chapter .chapter-name').allTextContents();

test.describe('series page', () => {
  test('lists chapters in the chosen order and keeps the choice on this device', async ({
    pairedPage: page,
    seriesId,
  }) => {
    const id = await seriesId('Les Voyageurs du Ciel');
    await page.goto(`/manga/${id}`);
    await expect(page.getByRole('heading', { level: 1, name: 'Les Voyageurs du Ciel' })).toBeVisible();
    await expect.poll(() => rowNames(page)).toEqual(['Chapitre 1', 'Chapitre 2', 'Chapitre 10', 'Chapitre Extra']);
    await expect(page.locator('.chapter').first()).toContainText('4 pages');

    const sort = page.getByLabel('Ordre des chapitres');
    await sort.selectOption({ label: 'Plus récents d’abord' });
    // The unnumbered extra sorts by its position in the detail's order.
    await expect.poll(() => rowNames(page)).toEqual(['Chapitre 10', 'Chapitre Extra', 'Chapitre 2', 'Chapitre 1']);

    await sort.selectOption({ label: 'Plus anciens d’abord' });
    await expect.poll(() => rowNames(page)).toEqual(['Chapitre 1', 'Chapitre 2', 'Chapitre Extra', 'Chapitre 10']);
    await page.reload();
    await expect(page.getByLabel('Ordre des chapitres')).toHaveValue('asc');
    await expect.poll(() => rowNames(page)).toEqual(['Chapitre 1', 'Chapitre 2', 'Chapitre Extra', 'Chapitre 10']);

    await page.getByLabel('Ordre des chapitres').selectOption({ label: 'Ordre de la source' });
    expect(await page.evaluate(() => localStorage.getItem('kr_chapter_sort'))).toBeNull();

    // A row opens the reader at the first page.
    await page.locator('.chapter', { hasText: 'Chapitre 10' }).locator('.chapter-open').click();
    const ch = (await chapters(page.request, id)).find((c) => c.chapter_key === '10')!;
    await expect(page).toHaveURL(new RegExp(`/reader/${id}/${ch.id}\\?page=0$`));
    // The reader's next chapter follows the reading order, whatever the list shows.
    await page.getByRole('button', { name: 'Chapitre suivant' }).click();
    const extra = (await chapters(page.request, id)).find((c) => c.chapter_key === 'Extra')!;
    await expect(page).toHaveURL(new RegExp(`/reader/${id}/${extra.id}(\\?|$)`));

    // Newest first shows the extra just above chapter 2, yet chapter 2 reads on into 10.
    await page.goto(`/manga/${id}`);
    await page.getByLabel('Ordre des chapitres').selectOption({ label: 'Plus récents d’abord' });
    await expect.poll(() => rowNames(page)).toEqual(['Chapitre 10', 'Chapitre Extra', 'Chapitre 2', 'Chapitre 1']);
    await page.locator('.chapter', { hasText: 'Chapitre 2' }).locator('.chapter-open').click();
    const two = (await chapters(page.request, id)).find((c) => c.chapter_key === '2')!;
    await expect(page).toHaveURL(new RegExp(`/reader/${id}/${two.id}\\?page=0$`));
    await page.getByRole('button', { name: 'Chapitre suivant' }).click();
    await expect(page).toHaveURL(new RegExp(`/reader/${id}/${ch.id}(\\?|$)`));
    await page.getByRole('button', { name: 'Chapitre précédent' }).click();
    await expect(page).toHaveURL(new RegExp(`/reader/${id}/${two.id}(\\?|$)`));
    await page.evaluate(() => localStorage.removeItem('kr_chapter_sort'));
  });

  test('an unread series starts at chapter 1, page 1, whatever the list order', async ({ browser, startServer }) => {
    const server = await startServer({
      series: [
        {
          folder: 'Jamais Ouvert',
          chapters: [
            { folder: 'Chapitre 2', pages: 2 },
            { folder: 'Bonus', pages: 1 },
            { folder: 'Chapitre 1', pages: 3 },
          ],
        },
      ],
    });
    const ctx = await browser.newContext({ baseURL: server.baseURL, locale: 'fr-FR' });
    await pairFirstContext(ctx, server.baseURL);
    const [m] = await waitForLibrary(ctx.request, 1, server.baseURL);
    const list = await chapters(ctx.request, m.id);
    const one = list.find((c) => c.chapter_key === '1')!;
    const page = await ctx.newPage();
    await page.goto(`/manga/${m.id}`);
    await page.getByLabel('Ordre des chapitres').selectOption({ label: 'Plus récents d’abord' });
    await expect.poll(() => rowNames(page)).toEqual(['Chapitre Bonus', 'Chapitre 2', 'Chapitre 1']);
    await expect(page.getByRole('button', { name: 'Reprendre la lecture' })).toHaveCount(0);
    await page.getByRole('button', { name: 'Commencer la lecture' }).click();
    await expect(page).toHaveURL(new RegExp(`/reader/${m.id}/${one.id}\\?page=0$`));
    await expect(page.getByTestId('reader-counter')).toHaveText('1 / 3');
    await ctx.close();
  });

  test('a series with progress offers no fresh start', async ({ pairedPage: page, admin, seriesId }) => {
    const id = await seriesId('Brume Marine');
    const list = await chapters(admin, id);
    await setPosition(admin, id, list[0].id, 2);
    await page.goto(`/manga/${id}`);
    await expect(page.getByRole('button', { name: 'Reprendre la lecture' })).toBeVisible();
    await expect(page.getByRole('button', { name: 'Commencer la lecture' })).toHaveCount(0);
  });

  test('resume opens the reader at the progress page, with the summary bar', async ({
    pairedPage: page,
    admin,
    seriesId,
  }) => {
    const id = await seriesId('Brume Marine');
    const list = await chapters(admin, id);
    await setPosition(admin, id, list[1].id, 3);

    await page.goto(`/manga/${id}`);
    const summary = page.locator('.summary');
    await expect(summary).toContainText('Chapitre 2 / 3 · 67 %');
    await expect(summary).toHaveAttribute('title', 'Tu en es au chapitre 2 sur 3');
    await page.getByRole('button', { name: 'Reprendre la lecture' }).click();
    await expect(page).toHaveURL(new RegExp(`/reader/${id}/${list[1].id}\\?page=2$`));
  });

  test('a finished series offers to read again from the start', async ({ pairedPage: page, admin, seriesId }) => {
    const id = await seriesId(xssTitle);
    const list = await chapters(admin, id);
    const last = list[list.length - 1];
    await setPosition(admin, id, last.id, last.page_count);

    await page.goto(`/manga/${id}`);
    await expect(page.getByRole('heading', { level: 1 })).toHaveText(xssTitle);
    await page.getByRole('button', { name: 'Relire' }).click();
    const dialog = page.getByRole('dialog', { name: 'Manga terminé' });
    await expect(dialog).toContainText('Tu as terminé ce manga. Veux-tu le relire depuis le début ?');
    await dialog.getByRole('button', { name: 'Relire depuis le début' }).click();
    await expect(page).toHaveURL(new RegExp(`/reader/${id}/${list[0].id}\\?page=0$`));
  });

  test('read toggles and the hand-set position update the chapter states', async ({
    pairedPage: page,
    admin,
    seriesId,
  }) => {
    const id = await seriesId('Les Voyageurs du Ciel');
    const list = await chapters(admin, id);
    for (const c of list) await admin.post(`/api/v1/chapters/${c.id}/read`, { data: { read: false } });

    await page.goto(`/manga/${id}`);
    const row2 = page.locator(`.chapter[data-chapter-id="${list[1].id}"]`);
    await expect(row2).toHaveAttribute('data-state', 'unread');
    await row2.getByRole('button', { name: 'Marquer comme lu' }).click();
    await expect(row2).toHaveAttribute('data-state', 'done');
    await row2.getByRole('button', { name: 'Marquer comme non lu' }).click();
    await expect(row2).toHaveAttribute('data-state', 'unread');

    await page.getByRole('button', { name: "J'ai déjà lu ailleurs — définir ma position" }).click();
    await page.getByLabel('Chapitre', { exact: true }).selectOption({ label: '10 (3 pages)' });
    await page.getByLabel('Page', { exact: true }).fill('2');
    await page.getByRole('button', { name: 'Valider' }).click();
    await expect(page.getByText('Position de lecture enregistrée.')).toBeVisible();
    const states = () => page.locator('.chapter').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-state')));
    await expect.poll(states).toEqual(['done', 'done', 'in-progress', 'unread']);
    await expect(page.locator('.summary')).toContainText('Chapitre 3 / 4 · 75 %');
  });

  test('a bookmark links to the reader’s real page and can be removed', async ({
    pairedPage: page,
    admin,
    seriesId,
  }) => {
    const id = await seriesId('Tour Infinie');
    const [first] = await chapters(admin, id);
    const res = await admin.post('/api/v1/bookmarks', {
      data: { manga_id: id, chapter_id: first.id, real_page: 7, real_total: 30 },
    });
    expect(res.ok(), await res.text()).toBeTruthy();

    await page.goto(`/manga/${id}`);
    const link = page.getByRole('link', { name: '🔖 Chapitre 1 — page 7' });
    await expect(link).toHaveAttribute('href', `/reader/${id}/${first.id}?rpage=7&rtotal=30`);
    await page.getByRole('button', { name: 'Supprimer le signet' }).click();
    await expect(page.getByRole('heading', { name: 'Signets' })).toHaveCount(0);
    expect((await (await admin.get(`/api/v1/mangas/${id}/bookmarks`)).json()).bookmarks).toEqual([]);
  });

  test('deleting a chapter removes its row and its folder', async ({ browser, startServer }) => {
    const server = await startServer({
      series: [
        {
          folder: 'Série à élaguer',
          chapters: [
            { folder: 'Chapitre 1', pages: 2 },
            { folder: 'Chapitre 2', pages: 2 },
          ],
        },
      ],
    });
    const ctx = await browser.newContext();
    await pairFirstContext(ctx, server.baseURL);
    const [series] = await waitForLibrary(ctx.request, 1, server.baseURL);
    const page = await ctx.newPage();
    await page.goto(`${server.baseURL}/manga/${series.id}`);
    await expect.poll(() => rowNames(page)).toEqual(['Chapitre 1', 'Chapitre 2']);

    page.once('dialog', (d) => {
      expect(d.message()).toBe('Supprimer ce chapitre ?');
      void d.accept();
    });
    await page
      .locator('.chapter', { hasText: 'Chapitre 2' })
      .getByRole('button', { name: 'Supprimer ce chapitre' })
      .click();
    await expect(page.getByText('Chapitre 2 supprimé.')).toBeVisible();
    await expect.poll(() => rowNames(page)).toEqual(['Chapitre 1']);
    expect(existsSync(join(server.libraryDir, 'Série à élaguer', 'Chapitre 2'))).toBe(false);
    expect(existsSync(join(server.libraryDir, 'Série à élaguer', 'Chapitre 1'))).toBe(true);
    await ctx.close();
  });

  test('an unknown series shows the server’s message in place of the page', async ({ pairedPage: page }) => {
    await page.goto('/manga/987654321');
    await expect(page.getByRole('alert')).toHaveText('Manga introuvable');
  });
});

test.describe('home and history', () => {
  test('home continues the latest reading and history lists it', async ({ pairedPage: page, admin, seriesId }) => {
    const id = await seriesId('Brume Marine');
    const list = await chapters(admin, id);
    await setPosition(admin, id, list[2].id, 4);

    await page.goto('/accueil');
    const card = page.locator(`.shelf-item[data-manga-id="${id}"]`);
    await expect(card).toContainText('Chapitre 3 · page 4');
    await expect(page.locator('.shelf-item').first()).toHaveAttribute('data-manga-id', String(id));

    await page.getByRole('link', { name: 'Tout l’historique' }).click();
    await expect(page).toHaveURL(/\/historique$/);
    await expect(page.locator('.history-row').first()).toContainText('Brume Marine');

    await page.goto('/accueil');
    await card.click();
    await expect(page).toHaveURL(new RegExp(`/reader/${id}/${list[2].id}\\?page=3$`));
  });
});
