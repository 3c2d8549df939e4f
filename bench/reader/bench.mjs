// Reader page-turn latency: with the next pages preloaded, the time from a
// page-turn key press to the new page's image being decoded and painted,
// median over 50 turns. Reference: a bare page that swaps in the next
// preloaded image on the same key, served with the same files, measured the
// same way in the same browser.
import { execFileSync } from 'node:child_process';
import { copyFileSync, createReadStream, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, korvelBinary, launchChromium, listedSeries, median, pairedContext, startKorvel } from '../browser/korvel.mjs';

const TURNS = 50;
const PAGES = TURNS + 6;
const binary = korvelBinary();

/** A chapter of manga-sized JPEG pages with real content to decode (four noise variants). */
function writeLibrary(dir) {
  const chapter = join(dir, 'Banc Essai', 'Chapitre 1');
  mkdirSync(chapter, { recursive: true });
  const variants = [];
  for (let v = 0; v < 4; v++) {
    const raw = join(dir, `noise${v}.v`);
    execFileSync('vips', ['gaussnoise', raw, '1200', '1800', '--mean', String(110 + v * 10), '--sigma', '40']);
    const jpg = join(dir, `noise${v}.jpg`);
    execFileSync('vips', ['copy', raw, `${jpg}[Q=85]`]);
    rmSync(raw);
    variants.push(jpg);
  }
  for (let p = 1; p <= PAGES; p++) {
    copyFileSync(variants[p % variants.length], join(chapter, `${String(p).padStart(3, '0')}.jpg`));
  }
  return chapter;
}

/** The bare reference page: one <img>, three preloaded next images, swapped on ArrowRight. */
const referenceHTML = (count) => `<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:#000}#stage{height:100vh;display:flex;justify-content:center;align-items:center}
img{max-height:100vh;width:auto}</style></head><body><div id="stage"></div><script>
const count=${count};let i=0;const cache=new Map();
const url=(n)=>'/img/'+n;
function preload(from){for(let n=from;n<=Math.min(count-1,from+3);n++){if(cache.has(n))continue;const im=new Image();im.src=url(n);im.decode().catch(()=>{});cache.set(n,im);}}
function show(){const im=document.createElement('img');im.src=url(i);im.dataset.file=String(i);im.setAttribute('elementtiming','kr-page');
const st=document.getElementById('stage');st.replaceChildren(im);preload(i);}
addEventListener('keydown',(e)=>{if(e.key==='ArrowRight'&&i<count-1){i++;show();}});
show();</script></body></html>`;

async function startReference(files) {
  const port = await freePort();
  const server = createServer((req, res) => {
    const m = /^\/img\/(\d+)$/.exec(req.url ?? '');
    if (m && files[Number(m[1])]) {
      res.writeHead(200, { 'content-type': 'image/jpeg', 'cache-control': 'private, max-age=86400, immutable' });
      createReadStream(files[Number(m[1])]).pipe(res);
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(referenceHTML(files.length));
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return { baseURL: `http://127.0.0.1:${port}`, stop: () => new Promise((r) => server.close(r)) };
}

// Runs in the page: records key presses and image paints.
function instrument() {
  const w = window;
  w.__keys = [];
  w.__paints = [];
  addEventListener('keydown', (e) => w.__keys.push(e.timeStamp), true);
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        const file = e.element?.getAttribute('data-file');
        if (file !== null && file !== undefined) w.__paints.push({ file: Number(file), at: e.renderTime || e.loadTime });
      }
    }).observe({ type: 'element', buffered: true });
  } catch {
    w.__noElementTiming = true;
  }
}

/** Waits until file n's image has been fetched (preloaded) and the page is idle. */
async function waitPreloaded(page, urlOf, n) {
  await page.waitForFunction(
    (u) => performance.getEntriesByType('resource').some((e) => e.name.endsWith(u) && e.responseEnd > 0),
    urlOf(n),
    { timeout: 10_000 },
  );
  // Let the preload's decode finish before the press.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 60)));
}

async function measureTurns(page, urlOf) {
  const samples = [];
  for (let t = 1; t <= TURNS; t++) {
    await waitPreloaded(page, urlOf, t);
    await page.keyboard.press('ArrowRight');
    const handle = await page.waitForFunction(
      (n) => {
        const w = window;
        const paint = w.__paints.find((p) => p.file === n);
        return paint && w.__keys.length ? paint.at - w.__keys[w.__keys.length - 1] : null;
      },
      t,
      { timeout: 10_000 },
    );
    samples.push(await handle.jsonValue());
  }
  return median(samples);
}

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'korvel-bench-reader-'));
  const libraryDir = join(work, 'library');
  const dataDir = join(work, 'data');
  mkdirSync(dataDir, { recursive: true });
  const chapterDir = writeLibrary(libraryDir);
  const files = Array.from({ length: PAGES }, (_, i) => join(chapterDir, `${String(i + 1).padStart(3, '0')}.jpg`));
  const korvel = await startKorvel(binary, libraryDir, dataDir);
  const reference = await startReference(files);
  const browser = await launchChromium();
  try {
    const viewport = { width: 1280, height: 900 };

    // Reference first: the same browser, the same files.
    const refCtx = await browser.newContext({ viewport });
    await refCtx.addInitScript(instrument);
    const refPage = await refCtx.newPage();
    await refPage.goto(reference.baseURL + '/');
    await refPage.waitForFunction(() => window.__paints.some((p) => p.file === 0));
    if (await refPage.evaluate(() => window.__noElementTiming)) throw new Error('this Chromium has no element timing');
    const refMedian = await measureTurns(refPage, (n) => `/img/${n}`);
    await refCtx.close();

    const ctx = await pairedContext(browser, korvel.baseURL, { viewport });
    const mangas = await listedSeries(ctx, 1, 20_000);
    const mangaId = mangas[0].id;
    const detail = await (await ctx.request.get(`/api/v1/mangas/${mangaId}`)).json();
    const chapterId = detail.chapters[0].id;
    const { pages } = await (await ctx.request.get(`/api/v1/chapters/${chapterId}/pages`)).json();
    const settings = await (await ctx.request.get(`/api/v1/mangas/${mangaId}/reader-settings`)).json();
    await ctx.request.put(`/api/v1/mangas/${mangaId}/reader-settings`, {
      data: { ...settings, reading_mode: 'ltr', fit_mode: 'height', double_page: false, preload_count: 3 },
    });
    // The reader turns pages with a short slide, which readers who ask for
    // reduced motion do without: both are measured, each in its own context.
    const readerTurns = async (context) => {
      await context.addInitScript(instrument);
      const page = await context.newPage();
      await page.goto(`/reader/${mangaId}/${chapterId}?page=0`);
      await page.waitForFunction(() => window.__paints.some((p) => p.file === 0), null, { timeout: 15_000 });
      const median = await measureTurns(page, (n) => pages[n].url);
      await page.close();
      return median;
    };
    const turns = await readerTurns(ctx);
    const still = await browser.newContext({
      viewport,
      baseURL: korvel.baseURL,
      reducedMotion: 'reduce',
      storageState: await ctx.storageState(),
    });
    const stillTurns = await readerTurns(still);
    await still.close();
    await ctx.close();

    console.log(
      `reader page turn (key press to new page painted, preloaded): median ${turns.toFixed(1)} ms over ${TURNS} turns; ` +
        `reference bare page ${refMedian.toFixed(1)} ms; ratio ${(turns / refMedian).toFixed(2)}`,
    );
    console.log(
      `reader page turn with reduced motion (no slide): median ${stillTurns.toFixed(1)} ms; ` +
        `ratio ${(stillTurns / refMedian).toFixed(2)}`,
    );
  } finally {
    await browser.close();
    await reference.stop();
    await korvel.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
