// Korvel's service worker: keeps the application shell (page, script, style
// sheet, icons) so that the installed app opens and can say when the server
// is unreachable. Never API answers or page images: those are the server's
// alone and always asked for. The build fills in the cache name (from the
// build's hash, so a new server version replaces the cache) and the file list.
const CACHE = '__KORVEL_CACHE__';
const SHELL = __KORVEL_SHELL__;

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(CACHE)
      .then((cache) => cache.addAll(SHELL))
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((keys) =>
        Promise.all(keys.filter((k) => k.startsWith('korvel-shell-') && k !== CACHE).map((k) => caches.delete(k))),
      )
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET') return;
  const url = new URL(req.url);
  if (url.origin !== self.location.origin) return;
  if (url.pathname.startsWith('/api/') || url.pathname === '/healthz') return;
  if (req.mode === 'navigate') {
    // The server first (a new version shows at once); the kept shell when it does not answer.
    event.respondWith(
      fetch(req).catch(() =>
        caches
          .open(CACHE)
          .then((c) => c.match('/'))
          .then((r) => r || Response.error()),
      ),
    );
    return;
  }
  if (SHELL.includes(url.pathname)) {
    event.respondWith(
      caches
        .open(CACHE)
        .then((c) => c.match(url.pathname))
        .then((r) => r || fetch(req)),
    );
  }
});
