// The reader screen against the real server: reading modes, chapter moves,
// progress across devices, stacked files and bookmarks, touch gestures.
import type { Page } from '@playwright/test';
import { expect, test } from './support/test';
import {
  putReaderSettings,
  serverProgress,
  setPageAspect,
  startReaderServer,
  swipe,
  type ReaderServer,
} from './support/reader';

const desktop = { viewport: { width: 1000, height: 800 } };
const touch = { viewport: { width: 412, height: 860 }, hasTouch: true, isMobile: true };

let rs: ReaderServer;

test.describe.configure({ mode: 'serial', timeout: 60_000 });

test.beforeAll(async () => {
  rs = await startReaderServer();
});

test.afterAll(async () => {
  await rs?.stop();
});

const counter = (page: Page) => page.getByTestId('reader-counter');

/**
 * Forgets every chapter's progress of a series (marking unread removes the row).
 * Again until it holds: a page the previous test closed may still be sending
 * its last report.
 */
async function resetProgress(mangaId: number, chapters: { id: number }[]) {
  await expect
    .poll(async () => {
      for (const c of chapters) {
        const res = await rs.admin.post(`/api/v1/chapters/${c.id}/read`, { data: { read: false } });
        expect(res.ok(), await res.text()).toBeTruthy();
      }
      return serverProgress(rs.admin, mangaId);
    })
    .toBeNull();
}

async function chapterRead(mangaId: number, chapterId: number): Promise<boolean> {
  const detail = await (await rs.admin.get(`/api/v1/mangas/${mangaId}`)).json();
  return detail.chapters.find((c: { id: number }) => c.id === chapterId)?.read ?? false;
}

for (const mode of ['rtl', 'ltr', 'vertical'] as const) {
  // Manga ends on the end panel's button; comic and webtoon move on by themselves.
  const autoNext = mode !== 'rtl';
  test(`reads a chapter from first to last page in ${mode} mode, then opens the next chapter`, async ({ browser }) => {
    const s = await rs.series('Lecture Suivie');
    const [c1, c2] = s.chapters;
    await resetProgress(s.id, s.chapters);
    await putReaderSettings(rs.admin, s.id, { reading_mode: mode, fit_mode: 'height', auto_next_chapter: autoNext });
    const ctx = await rs.newContext(browser, `lecteur ${mode}`, desktop);
    const page = await ctx.newPage();
    await page.goto(`/reader/${s.id}/${c1.id}`);

    if (mode === 'vertical') {
      const box = page.getByTestId('reader-vertical');
      for (let i = 0; i < 4; i++) {
        await box.evaluate((el, i) => {
          const img = el.querySelectorAll<HTMLElement>('[data-vpage]')[i];
          el.scrollTop = img.offsetTop + 2;
        }, i);
        await expect(counter(page)).toHaveText(`${i + 1} / 4`);
      }
      await box.evaluate((el) => (el.scrollTop = el.scrollHeight));
    } else {
      const next = mode === 'rtl' ? 'ArrowLeft' : 'ArrowRight';
      for (let i = 1; i <= 4; i++) {
        await expect(counter(page)).toHaveText(`${i} / 4`);
        await expect(page.locator(`img[data-file="${i - 1}"]`)).toBeVisible();
        await page.keyboard.press(next);
      }
      if (!autoNext) {
        await expect(page.getByText('Chapitre terminé')).toBeVisible();
        await page.getByRole('button', { name: 'Chapitre 2 →' }).click();
      }
    }

    await expect(page).toHaveURL(new RegExp(`/reader/${s.id}/${c2.id}$`));
    await expect(counter(page)).toHaveText('1 / 3');
    // Reaching the end reported the chapter completed.
    await expect.poll(() => chapterRead(s.id, c1.id)).toBe(true);
    await ctx.close();
  });
}

test('progress written on one device resumes at the same page on another', async ({ browser }) => {
  const s = await rs.series('Lecture Suivie');
  const c1 = s.chapters[0];
  await resetProgress(s.id, s.chapters);
  await putReaderSettings(rs.admin, s.id, { reading_mode: 'ltr', fit_mode: 'height' });

  const phone = await rs.newContext(browser, 'Téléphone de Léa', desktop);
  const a = await phone.newPage();
  await a.goto(`/reader/${s.id}/${c1.id}`);
  await expect(counter(a)).toHaveText('1 / 4');
  await a.keyboard.press('ArrowRight');
  await expect(counter(a)).toHaveText('2 / 4');
  await a.keyboard.press('ArrowRight');
  await expect(counter(a)).toHaveText('3 / 4');
  // Closed within the debounce delay: the pending report still has to arrive.
  await a.close();
  await expect
    .poll(() => serverProgress(rs.admin, s.id))
    .toMatchObject({ chapter_id: c1.id, page_index: 2, completed: false, device_name: 'Téléphone de Léa' });

  const computer = await rs.newContext(browser, 'Ordinateur', desktop);
  const b = await computer.newPage();
  const p = await serverProgress(computer.request, s.id);
  expect(p).not.toBeNull();
  await b.goto(`/reader/${s.id}/${p!.chapter_id}?page=${p!.page_index}`);
  await expect(counter(b)).toHaveText('3 / 4');
  await expect(b.locator('img[data-file="2"]')).toBeVisible();
  await expect(b.getByText('Repris page 3 — position du « Téléphone de Léa »')).toBeVisible();

  // The second device carries on; its own reports now win.
  await b.keyboard.press('ArrowRight');
  await expect(counter(b)).toHaveText('4 / 4');
  await expect
    .poll(() => serverProgress(rs.admin, s.id))
    .toMatchObject({ chapter_id: c1.id, page_index: 3, device_name: 'Ordinateur' });
  await phone.close();
  await computer.close();
});

test('the address keeps the page: reload, back and forward reopen it and never report page 1', async ({ browser }) => {
  const s = await rs.series('Lecture Suivie');
  const c1 = s.chapters[0];
  await resetProgress(s.id, s.chapters);
  await putReaderSettings(rs.admin, s.id, { reading_mode: 'ltr', fit_mode: 'height' });
  const ctx = await rs.newContext(browser, 'Lecteur rechargé', desktop);
  const page = await ctx.newPage();
  const reported: number[] = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/v1/progress') {
      reported.push(JSON.parse(r.postData() ?? '{}').page_index);
    }
  });

  await page.goto(`/manga/${s.id}`);
  await page.locator(`.chapter[data-chapter-id="${c1.id}"] .chapter-open`).click();
  await expect(counter(page)).toHaveText('1 / 4');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await expect(counter(page)).toHaveText('3 / 4');
  const here = new RegExp(`/reader/${s.id}/${c1.id}\\?page=2$`);
  await expect(page).toHaveURL(here);
  await expect.poll(() => serverProgress(rs.admin, s.id)).toMatchObject({ chapter_id: c1.id, page_index: 2 });
  const before = reported.length;

  await page.reload();
  await expect(counter(page)).toHaveText('3 / 4');
  await expect(page.locator('img[data-file="2"]')).toBeVisible();

  // Back to the series page (leaving the reader sends any pending report), then forward.
  await page.goBack();
  await expect(page).toHaveURL(new RegExp(`/manga/${s.id}$`));
  await expect(page.getByRole('heading', { level: 1, name: 'Lecture Suivie' })).toBeVisible();
  await page.goForward();
  await expect(page).toHaveURL(here);
  await expect(counter(page)).toHaveText('3 / 4');

  // A link to the address opens the same page on another tab.
  const shared = await ctx.newPage();
  await shared.goto(page.url());
  await expect(counter(shared)).toHaveText('3 / 4');
  await shared.close();
  await page.goto(`/manga/${s.id}`);
  await expect(page.getByRole('button', { name: 'Reprendre la lecture' })).toBeVisible();

  expect(reported.slice(before).filter((p) => p !== 2)).toEqual([]);
  expect(await serverProgress(rs.admin, s.id)).toMatchObject({ chapter_id: c1.id, page_index: 2 });
  await ctx.close();
});

test('a stacked series counts real pages and a bookmark on real page 7 reopens there', async ({ browser }) => {
  const s = await rs.series('Pile Haute');
  const c1 = s.chapters[0];
  // Measured at 1.15: each 1000 × 4600 file holds round(4.6 / 1.15) = 4 real pages, 12 in all
  // (the unmeasured default of 1.52 would count 3 per file).
  setPageAspect(rs.server, s.id, 1.15);
  const pages = await (await rs.admin.get(`/api/v1/chapters/${c1.id}/pages`)).json();
  expect(pages.series_page_aspect).toBeCloseTo(1.15);
  await putReaderSettings(rs.admin, s.id, { reading_mode: 'ltr', fit_mode: 'width' });
  for (const b of (await (await rs.admin.get(`/api/v1/mangas/${s.id}/bookmarks`)).json()).bookmarks) {
    await rs.admin.delete(`/api/v1/bookmarks/${b.id}`);
  }

  const ctx = await rs.newContext(browser, 'Liseuse', desktop);
  const page = await ctx.newPage();
  await page.goto(`/reader/${s.id}/${c1.id}`);
  for (let n = 1; n < 7; n++) {
    await expect(counter(page)).toHaveText(`${n} / 12`);
    await page.keyboard.press('ArrowRight');
  }
  await expect(counter(page)).toHaveText('7 / 12');
  await expect(page.locator('img[data-file="1"]')).toBeVisible();

  const mark = page.getByTestId('reader-bookmark');
  await mark.click();
  await expect(page.getByText('Signet posé — page 7.')).toBeVisible();
  await expect(mark).toHaveAttribute('aria-pressed', 'true');
  const { bookmarks } = await (await rs.admin.get(`/api/v1/mangas/${s.id}/bookmarks`)).json();
  expect(bookmarks).toHaveLength(1);
  expect(bookmarks[0]).toMatchObject({ chapter_id: c1.id, real_page: 7, real_total: 12 });

  // Reopening the bookmark lands on real page 7: the third real page of the second file.
  const again = await ctx.newPage();
  await again.goto(`/reader/${s.id}/${c1.id}?rpage=7&rtotal=12`);
  await expect(counter(again)).toHaveText('7 / 12');
  await expect(again.locator('img[data-file="1"]')).toBeVisible();
  await expect(again.getByTestId('reader-bookmark')).toHaveAttribute('aria-pressed', 'true');
  await expect(again.getByText(/Position approximative/)).toHaveCount(0);
  // The address now names real page 7 too: a reload stays there.
  await expect
    .poll(() => Object.fromEntries(new URL(again.url()).searchParams))
    .toEqual({ page: '1', rpage: '7', rtotal: '12' });
  await again.reload();
  await expect(counter(again)).toHaveText('7 / 12');
  await expect(again.locator('img[data-file="1"]')).toBeVisible();
  // The shown part of the file is its third real page: the image is moved up by two screens' worth.
  const shift = await again.locator('.kr-spread').evaluate((el) => new DOMMatrix(getComputedStyle(el).transform).m42);
  const height = await again.locator('img[data-file="1"]').evaluate((el) => (el as HTMLElement).offsetHeight);
  expect(Math.round(-shift)).toBe(Math.round((2 * (height - 800)) / 3));

  // Measured again so that each file holds 3 real pages, the chapter counts 9: approximate, still real page 7.
  setPageAspect(rs.server, s.id, 4.6 / 3);
  const third = await ctx.newPage();
  await third.goto(`/reader/${s.id}/${c1.id}?rpage=7&rtotal=12`);
  await expect(
    third.getByText('Position approximative : la pagination de ce chapitre a changé depuis le signet.'),
  ).toBeVisible();
  await expect(counter(third)).toHaveText('7 / 9');
  await expect(third.locator('img[data-file="2"]')).toBeVisible();
  await ctx.close();
});

test.describe('touch', () => {
  test('a swipe turns the page in the direction of the reading mode', async ({ browser }) => {
    const s = await rs.series('Lecture Suivie');
    const c1 = s.chapters[0];
    const ctx = await rs.newContext(browser, 'Tablette', touch);
    const page = await ctx.newPage();

    // Manga: the next page is on the left, so the finger moves right.
    await putReaderSettings(rs.admin, s.id, { reading_mode: 'rtl', fit_mode: 'height' });
    await page.goto(`/reader/${s.id}/${c1.id}`);
    await expect(counter(page)).toHaveText('1 / 4');
    await swipe(page, 160);
    await expect(counter(page)).toHaveText('2 / 4');
    await swipe(page, -160);
    await expect(counter(page)).toHaveText('1 / 4');

    // Comic: the finger moves left for the next page.
    await putReaderSettings(rs.admin, s.id, { reading_mode: 'ltr', fit_mode: 'height' });
    await page.goto(`/reader/${s.id}/${c1.id}`);
    await expect(counter(page)).toHaveText('1 / 4');
    await swipe(page, -160);
    await expect(counter(page)).toHaveText('2 / 4');
    await swipe(page, 160);
    await expect(counter(page)).toHaveText('1 / 4');
    // Too short a move turns nothing.
    await swipe(page, -30);
    await page.waitForTimeout(300);
    await expect(counter(page)).toHaveText('1 / 4');
    await ctx.close();
  });

  test('side taps follow the reading direction and inverted tap zones invert them', async ({ browser }) => {
    const s = await rs.series('Lecture Suivie');
    const c1 = s.chapters[0];
    const ctx = await rs.newContext(browser, 'Tablette tap', touch);
    const page = await ctx.newPage();
    const right = { x: 380, y: 430 };
    const left = { x: 30, y: 430 };

    await putReaderSettings(rs.admin, s.id, { reading_mode: 'rtl', fit_mode: 'height' });
    await page.goto(`/reader/${s.id}/${c1.id}?page=1`);
    await expect(counter(page)).toHaveText('2 / 4');
    await page.touchscreen.tap(right.x, right.y);
    await expect(counter(page)).toHaveText('1 / 4');
    await page.touchscreen.tap(left.x, left.y);
    await expect(counter(page)).toHaveText('2 / 4');

    await putReaderSettings(rs.admin, s.id, { reading_mode: 'rtl', fit_mode: 'height', invert_tap_zones: true });
    await page.goto(`/reader/${s.id}/${c1.id}?page=1`);
    await expect(counter(page)).toHaveText('2 / 4');
    await page.touchscreen.tap(right.x, right.y);
    await expect(counter(page)).toHaveText('3 / 4');
    await page.touchscreen.tap(left.x, left.y);
    await expect(counter(page)).toHaveText('2 / 4');

    // Comic direction with inverted zones: the right zone goes back.
    await putReaderSettings(rs.admin, s.id, { reading_mode: 'ltr', fit_mode: 'height', invert_tap_zones: true });
    await page.goto(`/reader/${s.id}/${c1.id}?page=1`);
    await expect(counter(page)).toHaveText('2 / 4');
    await page.touchscreen.tap(right.x, right.y);
    await expect(counter(page)).toHaveText('1 / 4');
    await ctx.close();
  });
});
