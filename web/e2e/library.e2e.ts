import { expect, fixtureSeries, test, xssTitle } from './support/test';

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
