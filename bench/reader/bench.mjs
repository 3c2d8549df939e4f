// Reader page-turn latency: with the next pages preloaded, the time from a
// page-turn key press to the new page's image being decoded and painted,
// median over 50 turns. Reference: a bare page that swaps in the next
// preloaded image on the same key, served with the same files, measured the
// same way in the same browser.
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, createReadStream, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { createServer as netServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const require = createRequire(join(root, 'web/package.json'));
const { chromium } = require('@playwright/test');

const TURNS = 50;
const PAGES = TURNS + 6;
const binary = resolve(process.argv[2] || join(root, 'build/korvel'));
if (!existsSync(binary)) {
  console.error(`korvel binary not found at ${binary}`);
  process.exit(1);
}

const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function freePort() {
  return new Promise((res, rej) => {
    const s = netServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

async function startKorvel(libraryDir, dataDir) {
  const port = await freePort();
  const log = openSync(join(dataDir, 'server.log'), 'a');
  const child = spawn(binary, ['serve'], {
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: dataDir,
      LOCALAPPDATA: dataDir,
      KORVEL_DATA_DIR: dataDir,
      KORVEL_PORT: String(port),
      KORVEL_LIBRARY_DIR: libraryDir,
      KORVEL_HOST: '127.0.0.1',
    },
    stdio: ['ignore', log, log],
  });
  const baseURL = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`korvel exited: ${readFileSync(join(dataDir, 'server.log'), 'utf8')}`);
    try {
      if ((await fetch(`${baseURL}/healthz`)).ok) break;
    } catch {
      /* not listening yet */
    }
    if (Date.now() > deadline) throw new Error('korvel did not start');
    await sleep(100);
  }
  return {
    baseURL,
    stop: async () => {
      if (child.exitCode !== null) return;
      const done = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 15_000);
      await done;
      clearTimeout(t);
    },
  };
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
  samples.sort((a, b) => a - b);
  return samples[Math.floor(samples.length / 2)];
}

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'korvel-bench-reader-'));
  const libraryDir = join(work, 'library');
  const dataDir = join(work, 'data');
  mkdirSync(dataDir, { recursive: true });
  const chapterDir = writeLibrary(libraryDir);
  const files = Array.from({ length: PAGES }, (_, i) => join(chapterDir, `${String(i + 1).padStart(3, '0')}.jpg`));
  const korvel = await startKorvel(libraryDir, dataDir);
  const reference = await startReference(files);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs, headless: true });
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

    const ctx = await browser.newContext({ viewport, baseURL: korvel.baseURL });
    const status = await (await ctx.request.get('/api/v1/auth/pairing-status')).json();
    const paired = await ctx.request.post('/api/v1/auth/pair', { data: { token: status.token, device_name: 'banc' } });
    if (!paired.ok()) throw new Error(`pairing failed: ${paired.status()}`);
    let mangas = [];
    for (let i = 0; i < 200 && mangas.length === 0; i++) {
      const res = await ctx.request.get('/api/v1/mangas');
      if (res.ok()) mangas = (await res.json()).mangas;
      if (mangas.length === 0) await sleep(100);
    }
    if (mangas.length === 0) throw new Error('library not scanned');
    const mangaId = mangas[0].id;
    const detail = await (await ctx.request.get(`/api/v1/mangas/${mangaId}`)).json();
    const chapterId = detail.chapters[0].id;
    const { pages } = await (await ctx.request.get(`/api/v1/chapters/${chapterId}/pages`)).json();
    const settings = await (await ctx.request.get(`/api/v1/mangas/${mangaId}/reader-settings`)).json();
    await ctx.request.put(`/api/v1/mangas/${mangaId}/reader-settings`, {
      data: { ...settings, reading_mode: 'ltr', fit_mode: 'height', double_page: false, preload_count: 3 },
    });
    await ctx.addInitScript(instrument);
    const page = await ctx.newPage();
    await page.goto(`/reader/${mangaId}/${chapterId}`);
    await page.waitForFunction(() => window.__paints.some((p) => p.file === 0), null, { timeout: 15_000 });
    const median = await measureTurns(page, (n) => pages[n].url);
    await ctx.close();

    console.log(
      `reader page turn (key press to new page painted, preloaded): median ${median.toFixed(1)} ms over ${TURNS} turns; ` +
        `reference bare page ${refMedian.toFixed(1)} ms; ratio ${(median / refMedian).toFixed(2)}`,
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
