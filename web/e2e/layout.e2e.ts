// Every screen from a 320-pixel phone to a desktop: nothing scrolls sideways,
// no control of the reader's bars, the series actions or the navigation lies
// outside the view; and axe finds no serious or critical accessibility fault.
import AxeBuilder from '@axe-core/playwright';
import type { Page } from '@playwright/test';
import { expect, test } from './support/test';

interface Screen {
  name: string;
  path: (ids: { series: number; chapter: number }) => string;
  ready: (page: Page) => Promise<void>;
  /** Controls that must lie fully inside the view. */
  controls: string[];
}

const nav = ['.bottomnav a', '.topnav a', '.topbar .brand'];

const screens: Screen[] = [
  {
    name: 'home',
    path: () => '/accueil',
    ready: (p) => expect(p.locator('main#content h1').first()).toBeVisible(),
    controls: nav,
  },
  {
    name: 'library',
    path: () => '/',
    ready: (p) => expect(p.getByRole('heading', { name: 'Bibliothèque' })).toBeVisible(),
    controls: nav,
  },
  {
    name: 'history',
    path: () => '/historique',
    ready: (p) => expect(p.locator('main#content h1').first()).toBeVisible(),
    controls: nav,
  },
  {
    name: 'settings',
    path: () => '/settings',
    ready: (p) => expect(p.locator('main#content h1').first()).toBeVisible(),
    controls: nav,
  },
  {
    name: 'search',
    path: () => '/search?q=Brume',
    ready: (p) => expect(p.locator('.source-block[data-provider-id="local"] .card')).toHaveCount(1),
    controls: [...nav, '.search-form input', '.search-form button', '.source-head a'],
  },
  {
    name: 'discover',
    path: () => '/discover',
    ready: (p) => expect(p.locator('.discover .empty, .discover .source-block').first()).toBeVisible(),
    controls: nav,
  },
  {
    name: 'downloads',
    path: () => '/downloads',
    ready: (p) => expect(p.getByTestId('storage-state')).toBeVisible(),
    controls: [...nav, '.storage-row input', '.storage-row .btn'],
  },
  {
    name: 'remote',
    path: ({ series }) => `/remote/local/${series}`,
    ready: (p) => expect(p.locator('.remote-chapter').first()).toBeVisible(),
    controls: [...nav, '.facts a'],
  },
  {
    name: 'series',
    path: ({ series }) => `/manga/${series}`,
    ready: (p) => expect(p.locator('.chapter').first()).toBeVisible(),
    controls: [...nav, '.series-actions button', '.series-actions .muted', '.chapters-head select', '.chapter button'],
  },
  {
    name: 'reader',
    path: ({ series, chapter }) => `/reader/${series}/${chapter}`,
    ready: (p) => expect(p.getByTestId('reader-counter')).toBeVisible(),
    controls: ['.kr-bar-top button', '.kr-bar-top .kr-title-chapter', '.kr-bar-bottom button', '.kr-bar-bottom select'],
  },
];

const widths = [320, 360, 390, 412, 1280];

/** Visible elements of the selectors whose box is not wholly inside the view. */
async function outside(page: Page, selectors: string[]) {
  return page.evaluate((sels) => {
    const w = document.documentElement.clientWidth;
    const out: string[] = [];
    for (const sel of sels) {
      document.querySelectorAll<HTMLElement>(sel).forEach((el) => {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') return;
        if (r.left < -0.5 || r.right > w + 0.5) {
          out.push(
            `${sel} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 30)}" ${Math.round(r.left)}..${Math.round(r.right)} of ${w}`,
          );
        }
      });
    }
    return out;
  }, selectors);
}

let ids: { series: number; chapter: number };

test.beforeAll(async ({ browser }) => {
  const ctx = await browser.newContext({
    baseURL: process.env.KORVEL_E2E_BASE_URL,
    storageState: process.env.KORVEL_E2E_ADMIN_STATE,
  });
  const { mangas } = await (await ctx.request.get('/api/v1/mangas')).json();
  const m = mangas.find((x: { title: string }) => x.title === 'Les Voyageurs du Ciel');
  const detail = await (await ctx.request.get(`/api/v1/mangas/${m.id}`)).json();
  ids = { series: m.id, chapter: detail.chapters[0].id };
  await ctx.close();
});

for (const width of widths) {
  test(`every screen fits ${width} pixels wide`, async ({ pairedPage: page }) => {
    test.setTimeout(90_000);
    await page.setViewportSize({ width, height: 780 });
    const problems: string[] = [];
    for (const s of screens) {
      await page.goto(s.path(ids));
      await s.ready(page);
      const scroll = await page.evaluate(
        () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
      );
      if (scroll > 0) problems.push(`${s.name}: scrolls ${scroll} px sideways`);
      for (const o of await outside(page, s.controls)) problems.push(`${s.name}: ${o}`);
    }
    expect(problems).toEqual([]);
  });
}

test('the reader bar names the chapter on a phone', async ({ pairedPage: page }) => {
  await page.setViewportSize({ width: 390, height: 780 });
  await page.goto(`/reader/${ids.series}/${ids.chapter}`);
  await expect(page.locator('.kr-bar-top .kr-title-chapter')).toBeVisible();
  await expect(page.locator('.kr-bar-top .kr-title-chapter')).toHaveText('Chapitre 1');
});

for (const [device, viewport] of [
  ['phone', { width: 390, height: 780 }],
  ['desktop', { width: 1280, height: 860 }],
] as const) {
  for (const s of screens) {
    test(`no serious or critical accessibility fault: ${s.name} (${device})`, async ({ pairedPage: page }) => {
      test.setTimeout(90_000);
      await page.setViewportSize(viewport);
      await page.goto(s.path(ids));
      await s.ready(page);
      const { violations } = await new AxeBuilder({ page })
        .withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'])
        .analyze();
      const found = violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} (${v.impact}) at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      expect(found).toEqual([]);
    });
  }
}

/** Names of the controls Tab reaches from the top of the page, in order (at most `max` steps). */
async function tabOrder(page: Page, max = 40): Promise<string[]> {
  const seen: string[] = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    const name = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      if (!el || el === document.body) return '';
      return (el.getAttribute('aria-label') || el.textContent || '').trim();
    });
    if (name && seen.includes(name) && name === seen[0]) break;
    seen.push(name);
  }
  return seen;
}

test('the reader and the series page work from the keyboard', async ({ pairedPage: page }) => {
  await page.setViewportSize({ width: 390, height: 780 });
  await page.goto(`/reader/${ids.series}/${ids.chapter}`);
  await expect(page.getByTestId('reader-counter')).toBeVisible();
  const reader = await tabOrder(page);
  for (const name of ['Retour au manga', 'Poser un signet', 'Réglages de lecture', 'Raccourcis', 'Chapitre suivant']) {
    expect(reader).toContain(name);
  }
  expect(reader.indexOf('Retour au manga')).toBeLessThan(reader.indexOf('Chapitre suivant'));
  await page.getByRole('button', { name: 'Réglages de lecture' }).focus();
  await page.keyboard.press('Enter');
  await expect(page.locator('.kr-drawer')).toBeVisible();

  await page.goto(`/manga/${ids.series}`);
  await expect(page.locator('.chapter').first()).toBeVisible();
  const series = await tabOrder(page, 60);
  expect(series.some((n) => n.startsWith('Chapitre 1'))).toBe(true);
  expect(series.some((n) => n.startsWith('Ordre de la source'))).toBe(true);
  expect(series.some((n) => n.startsWith('Marquer comme'))).toBe(true);
  await page.locator('.chapter-open').first().focus();
  await page.keyboard.press('Enter');
  await expect(page).toHaveURL(new RegExp(`/reader/${ids.series}/\\d+\\?page=0$`));
});
