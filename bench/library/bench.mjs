// The library screen in headless Chromium on a phone viewport, against the
// real binary: time from navigation to the first series card painted, the
// page's element count, and the main thread's long tasks (over 50 ms) during
// a scripted scroll of 20 wheel steps. Run on a library of SERIES series
// (10,000 by default) and, as the reference, on the same screen with 100.
import { execFileSync } from 'node:child_process';
import { existsSync, linkSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { korvelBinary, launchChromium, listedSeries, median, pairedContext, startKorvel } from '../browser/korvel.mjs';

const SERIES = Number(process.env.SERIES || 10000);
const REFERENCE = 100;
const LOADS = Number(process.env.LOADS || 3);
const WHEEL_STEPS = 20;
const WHEEL_DELTA = 600;
const binary = korvelBinary();

// A mid-size phone.
const phone = {
  viewport: { width: 390, height: 844 },
  deviceScaleFactor: 3,
  isMobile: true,
  hasTouch: true,
};

/** `count` series of one chapter of one page; the page file is hard-linked, so 10,000 cost one image. */
function writeLibrary(dir, count) {
  mkdirSync(dir, { recursive: true });
  const page = join(dir, '..', `page-${count}.jpg`);
  if (!existsSync(page)) execFileSync('vips', ['black', page, '40', '60']);
  for (let i = 1; i <= count; i++) {
    const chapter = join(dir, `Série ${String(i).padStart(5, '0')}`, 'Chapitre 1');
    mkdirSync(chapter, { recursive: true });
    linkSync(page, join(chapter, '001.jpg'));
  }
}

// Runs in the page: the first card's paint (the frame after it enters the
// page) and every long task.
function instrument() {
  const w = window;
  w.__firstCard = null;
  w.__long = [];
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.__long.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  } catch {
    w.__noLongTasks = true;
  }
  const seen = () => {
    if (w.__firstCard !== null || !document.querySelector('.grid .card')) return false;
    w.__firstCard = -1;
    requestAnimationFrame(() => (w.__firstCard = performance.now()));
    return true;
  };
  new MutationObserver((_, obs) => seen() && obs.disconnect()).observe(document, { childList: true, subtree: true });
}

async function measure(browser, baseURL, count) {
  const ctx = await pairedContext(browser, baseURL, { ...phone, locale: 'fr-FR', serviceWorkers: 'block' });
  await listedSeries(ctx, count);
  await ctx.addInitScript(instrument);
  const page = await ctx.newPage();
  const firsts = [];
  // One cold load for the bundle, then LOADS measured ones.
  for (let i = 0; i <= LOADS; i++) {
    await page.goto('/', { waitUntil: 'commit' });
    const h = await page.waitForFunction(() => (window.__firstCard > 0 ? window.__firstCard : null), null, {
      timeout: 600_000,
      polling: 20,
    });
    if (i > 0) firsts.push(await h.jsonValue());
  }
  if (await page.evaluate(() => window.__noLongTasks)) throw new Error('this Chromium reports no long tasks');
  // Settled: the list is in and rendered.
  await page.waitForLoadState('load');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300))));
  const dom = await page.evaluate(() => ({
    nodes: document.getElementsByTagName('*').length,
    cards: document.querySelectorAll('.grid .card').length,
    covers: document.querySelectorAll('.grid .cover').length,
  }));

  await page.mouse.move(195, 500);
  const from = await page.evaluate(() => performance.now());
  const t0 = Date.now();
  for (let s = 0; s < WHEEL_STEPS; s++) {
    await page.mouse.wheel(0, WHEEL_DELTA);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  const scrollMs = Date.now() - t0;
  const scroll = await page.evaluate((from) => {
    const long = window.__long.filter((e) => e.start + e.duration >= from);
    return {
      y: Math.round(window.scrollY),
      count: long.length,
      max: long.reduce((m, e) => Math.max(m, e.duration), 0),
      total: long.reduce((m, e) => m + e.duration, 0),
      cards: document.querySelectorAll('.grid .card').length,
    };
  }, from);
  await ctx.close();
  return { first: median(firsts), dom, scrollMs, scroll };
}

async function run(browser, work, count) {
  const lib = join(work, `library-${count}`);
  writeLibrary(lib, count);
  const server = await startKorvel(binary, lib, join(work, `data-${count}`));
  try {
    return await measure(browser, server.baseURL, count);
  } finally {
    await server.stop();
  }
}

function line(count, r) {
  return (
    `library screen, ${count} series (phone): first card ${r.first.toFixed(0)} ms (median of ${LOADS} loads); ` +
    `${r.dom.nodes} elements, ${r.dom.cards} cards, ${r.dom.covers} covers; ` +
    `${WHEEL_STEPS} wheel steps of ${WHEEL_DELTA} px in ${r.scrollMs} ms (to y=${r.scroll.y}, ${r.scroll.cards} cards after), ` +
    `long tasks while scrolling: ${r.scroll.count} (longest ${r.scroll.max.toFixed(0)} ms, ${r.scroll.total.toFixed(0)} ms in all)`
  );
}

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'korvel-bench-library-'));
  const browser = await launchChromium();
  try {
    const ref = await run(browser, work, REFERENCE);
    console.log(line(REFERENCE, ref));
    const big = await run(browser, work, SERIES);
    console.log(line(SERIES, big));
    console.log(
      `library screen, ${SERIES} vs ${REFERENCE} series: first card ratio ${(big.first / ref.first).toFixed(2)}, ` +
        `elements ratio ${(big.dom.nodes / ref.dom.nodes).toFixed(2)}, scroll time ratio ${(big.scrollMs / ref.scrollMs).toFixed(2)}`,
    );
  } finally {
    await browser.close();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
