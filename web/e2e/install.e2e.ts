// The installable app: its manifest and icons, the service worker that keeps
// the shell (and nothing of the API), and the message shown from that shell
// when the server is stopped.
import { expect, fixtureSeries, pairFirstContext, test, waitForLibrary } from './support/test';

/** Width and height from a PNG's header. */
function pngSize(bytes: Buffer): [number, number] {
  expect(bytes.subarray(1, 4).toString('latin1')).toBe('PNG');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test('the manifest names a standalone app with its icons, a maskable one among them', async ({ pairedPage: page }) => {
  await page.goto('/');
  const href = await page.locator('link[rel="manifest"]').getAttribute('href');
  expect(href).toBeTruthy();
  const res = await page.request.get(href!);
  expect(res.status()).toBe(200);
  expect(res.headers()['content-type']).toContain('application/manifest+json');
  const manifest = await res.json();
  expect(manifest).toMatchObject({ name: 'Korvel', display: 'standalone', start_url: '/', scope: '/' });
  expect(manifest.theme_color).toMatch(/^#[0-9a-f]{6}$/i);
  const icons = manifest.icons as { src: string; sizes: string; type: string; purpose?: string }[];
  const png = icons.filter((i) => i.type === 'image/png');
  for (const size of ['192x192', '512x512']) expect(png.some((i) => i.sizes === size)).toBe(true);
  expect(png.some((i) => (i.purpose ?? 'any').split(' ').includes('maskable'))).toBe(true);
  for (const icon of png) {
    const r = await page.request.get(icon.src);
    expect(r.status(), icon.src).toBe(200);
    expect(r.headers()['content-type']).toBe('image/png');
    expect(pngSize(await r.body()).join('x')).toBe(icon.sizes);
  }
});

test('the service worker keeps the shell only, and shows the connection message when the server is stopped', async ({
  browser,
  startServer,
}) => {
  const server = await startServer();
  const ctx = await browser.newContext({ baseURL: server.baseURL, locale: 'fr-FR' });
  await pairFirstContext(ctx, server.baseURL);
  await waitForLibrary(ctx.request, fixtureSeries.length, server.baseURL);
  const page = await ctx.newPage();
  await page.goto('/');
  await expect(page.getByRole('heading', { name: 'Bibliothèque' })).toBeVisible();
  await page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined));
  await page.reload();
  await expect(page.getByRole('heading', { name: 'Bibliothèque' })).toBeVisible();
  expect(await page.evaluate(() => !!navigator.serviceWorker.controller)).toBe(true);

  // Covers and API answers went through the page: none of them is kept.
  await expect(page.locator('img.cover').first()).toBeVisible();
  const kept = await page.evaluate(async () => {
    const urls: string[] = [];
    for (const name of await caches.keys()) {
      for (const req of await (await caches.open(name)).keys()) urls.push(new URL(req.url).pathname);
    }
    return { names: await caches.keys(), urls };
  });
  expect(kept.names).toHaveLength(1);
  expect(kept.names[0]).toMatch(/^korvel-shell-[0-9a-f]{16}$/);
  expect(kept.urls).toContain('/');
  expect(kept.urls.some((u) => /^\/assets\/index-.*\.js$/.test(u))).toBe(true);
  expect(kept.urls.filter((u) => u.startsWith('/api/'))).toEqual([]);

  await server.stop();
  await page.reload();
  await expect(page.getByRole('alert')).toContainText('Impossible de joindre Korvel');
  await expect(page.getByRole('button', { name: 'Réessayer' })).toBeVisible();
  // A reader address opens the same shell and message, not the browser's error page.
  await page.goto('/reader/1/1?page=3');
  await expect(page.getByRole('alert')).toContainText('Impossible de joindre Korvel');
  await ctx.close();
});
