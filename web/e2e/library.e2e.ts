import { linkSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makePNG } from './support/png';
import { expect, fixtureSeries, pairFirstContext, test, waitForLibrary, xssTitle } from './support/test';

test.describe('library grid', () => {
  test('shows every fixture series with its cover, names as plain text', async ({ pairedPage: page }) => {
    await page.goto('/');
    const cards = page.locator('.grid .card');
    await expect(cards).toHaveCount(fixtureSeries.length);
    const titles = await page.locator('.grid .card-title').allTextContents();
    expect([...titles].sort()).toEqual(fixtureSeries.map((s) => s.folder).sort());

    // Every cover is a loaded image served by the cover endpoint.
    const covers = page.locator('.grid img.cover');
    await expect(covers).toHaveCount(fixtureSeries.length);
    for (const img of await covers.all()) {
      await img.scrollIntoViewIfNeeded();
      await expect(img).toHaveAttribute('src', /^\/api\/v1\/covers\/\d+$/);
      await expect
        .poll(() => img.evaluate((el: HTMLImageElement) => el.complete && el.naturalWidth))
        .toBeGreaterThan(0);
    }

    // The folder name with markup stays text.
    await expect(page.locator('.grid .card-title', { hasText: xssTitle })).toHaveCount(1);
    expect(await page.evaluate(() => (window as unknown as { __xss?: number }).__xss)).toBeUndefined();
    await expect(page.locator('.grid img:not(.cover)')).toHaveCount(0);
  });

  test('search narrows the grid and clearing it brings every series back', async ({ pairedPage: page }) => {
    await page.goto('/');
    await expect(page.locator('.grid .card')).toHaveCount(fixtureSeries.length);
    await page.getByRole('searchbox').fill('brume');
    await expect(page.locator('.grid .card-title')).toHaveText(['Brume Marine']);
    await page.getByRole('searchbox').fill('introuvable-xyz');
    await expect(page.getByText('Aucune série ne correspond à « introuvable-xyz ».')).toBeVisible();
    await page.getByRole('searchbox').fill('');
    await expect(page.locator('.grid .card')).toHaveCount(fixtureSeries.length);
  });

  test('the archived filter asks the server for archived series only', async ({ pairedPage: page }) => {
    await page.goto('/');
    await expect(page.locator('.grid .card')).toHaveCount(fixtureSeries.length);
    const asked = page.waitForRequest(
      (r) => r.url().includes('/api/v1/mangas?') && r.url().includes('filter=archived'),
    );
    await page.getByRole('button', { name: 'Archivées' }).click();
    await asked;
    await expect(page.getByText('Aucune série archivée.')).toBeVisible();
    await page.getByRole('button', { name: 'En rayon' }).click();
    await expect(page.locator('.grid .card')).toHaveCount(fixtureSeries.length);
  });

  test('a card opens its series page and the navigation marks the library', async ({ pairedPage: page }) => {
    await page.goto('/');
    await page.locator('.grid .card', { hasText: 'Brume Marine' }).click();
    await expect(page).toHaveURL(/\/manga\/\d+$/);
    await expect(page.getByRole('heading', { level: 1, name: 'Brume Marine' })).toBeVisible();
    await expect(page.locator('.bottomnav .nav-link.active')).toHaveText(/Biblio/);
    await page.goBack();
    await expect(page.getByRole('heading', { name: 'Bibliothèque' })).toBeVisible();
  });
});

test.describe('large library', () => {
  const total = 2000;
  const title = (n: number) => `Série ${String(n).padStart(4, '0')}`;

  /** `total` series of one one-page chapter; every page is a hard link to one small image. */
  function writeLargeLibrary(root: string): void {
    const page = join(root, 'page.png');
    mkdirSync(join(root, 'library'), { recursive: true });
    writeFileSync(page, makePNG(60, 90, [40, 40, 70], [200, 160, 60], 10));
    for (let n = 1; n <= total; n++) {
      const chapter = join(root, 'library', title(n), 'Chapitre 1');
      mkdirSync(chapter, { recursive: true });
      linkSync(page, join(chapter, '001.png'));
    }
  }

  test('keeps a bounded number of cards, reaches the last series by scrolling and by keyboard, and comes back where it was', async ({
    page,
    startServer,
  }, info) => {
    test.setTimeout(180_000);
    const root = info.outputPath('large');
    writeLargeLibrary(root);
    const server = await startServer({ libraryDir: join(root, 'library') });
    await pairFirstContext(page.context(), server.baseURL);
    await waitForLibrary(page.request, total, server.baseURL, 120_000);

    await page.goto(`${server.baseURL}/`);
    const grid = page.getByRole('grid', { name: 'Séries' });
    const cards = grid.locator('.card');
    await expect(grid.locator('.card-title').first()).toHaveText(title(1));
    const columns = Number(await grid.getAttribute('aria-colcount'));
    expect(columns).toBeGreaterThanOrEqual(2);
    await expect(grid).toHaveAttribute('aria-rowcount', String(Math.ceil(total / columns)));
    // Only the rows near the viewport are in the page, wherever it is scrolled.
    const bounded = async () => {
      const n = await cards.count();
      expect(n).toBeGreaterThan(0);
      expect(n).toBeLessThanOrEqual(columns * 12);
    };
    await bounded();

    // Scrolling with the wheel reaches the last series.
    const last = grid.locator('.card-title', { hasText: title(total) });
    await page.mouse.move(200, 500);
    await expect
      .poll(
        async () => {
          await page.mouse.wheel(0, 12_000);
          return last.count();
        },
        { timeout: 90_000, intervals: [50] },
      )
      .toBe(1);
    await expect(last).toBeInViewport();
    await bounded();

    // The keyboard: from the top, Tab enters the grid on the first card in view;
    // the arrows and Ctrl+End move the focus to cards that were not rendered.
    await page.evaluate(() => window.scrollTo(0, 0));
    await expect(cards.first()).toBeInViewport();
    await page.getByRole('searchbox').focus();
    const focused = page.locator('.card:focus .card-title');
    for (let i = 0; i < 30 && (await focused.count()) === 0; i++) await page.keyboard.press('Tab');
    await expect(focused).toHaveText(title(1));
    await page.keyboard.press('ArrowRight');
    await expect(focused).toHaveText(title(2));
    await page.keyboard.press('ArrowDown');
    await expect(focused).toHaveText(title(2 + columns));
    await page.keyboard.press('Control+End');
    await expect(focused).toHaveText(title(total));
    await expect(page.locator('.card:focus')).toBeInViewport();
    await page.keyboard.press('ArrowUp');
    await expect(focused).toHaveText(title(total - columns));
    await bounded();

    // Opening a series and coming back brings the page where it was.
    const y = await page.evaluate(() => window.scrollY);
    expect(y).toBeGreaterThan(10_000);
    await page.keyboard.press('Enter');
    await expect(page).toHaveURL(/\/manga\/\d+$/);
    await expect(page.getByRole('heading', { level: 1, name: title(total - columns) })).toBeVisible();
    await page.goBack();
    const back = grid.locator('.card-title', { hasText: title(total - columns) });
    await expect(back).toBeInViewport();
    expect(Math.abs((await page.evaluate(() => window.scrollY)) - y)).toBeLessThanOrEqual(2);

    // A wider window takes more columns and keeps the same series in view.
    await page.setViewportSize({ width: 1100, height: 860 });
    await expect.poll(async () => Number(await grid.getAttribute('aria-colcount'))).toBeGreaterThan(columns);
    await expect(back).toBeInViewport();

    // Search still covers the whole library, the best match first.
    await page.getByRole('searchbox').fill(title(1999));
    await expect(grid.locator('.card-title').first()).toHaveText(title(1999));
  });
});
