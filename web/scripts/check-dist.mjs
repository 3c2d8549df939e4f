// The server embeds dist/ as a fixed file list and forbids inline scripts:
// fail the build when the output drifts from that.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const dist = new URL('../dist/', import.meta.url).pathname;
const expected = [
  'apple-touch-icon.png',
  'favicon.ico',
  'favicon.svg',
  'icon-192.png',
  'icon-512.png',
  'icon-maskable-512.png',
  'icons.svg',
  'index.html',
  'manifest.webmanifest',
  'sw.js',
];
const problems = [];

const top = readdirSync(dist)
  .filter((n) => n !== 'assets')
  .sort();
if (JSON.stringify(top) !== JSON.stringify(expected)) {
  problems.push(`dist/ holds ${top.join(', ')}; expected ${expected.join(', ')}`);
}
const assets = readdirSync(join(dist, 'assets'));
const scripts = assets.filter((n) => /^index-[\w-]{8,}\.js$/.test(n));
const styles = assets.filter((n) => /^[\w]+-[\w-]{8,}\.css$/.test(n));
if (scripts.length !== 1 || styles.length !== 1 || assets.length !== 2) {
  problems.push(`dist/assets holds ${assets.join(', ')}; expected one hashed script and one hashed style sheet`);
}
const html = readFileSync(join(dist, 'index.html'), 'utf8');
for (const tag of html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)) {
  if (!/\bsrc=/.test(tag[0]) || tag[1].trim() !== '') problems.push('index.html holds an inline script');
}
if (/\son[a-z]+=/i.test(html)) problems.push('index.html holds an inline event handler');

if (problems.length) {
  console.error(problems.map((p) => `check-dist: ${p}`).join('\n'));
  process.exit(1);
}
console.log(`check-dist: ${expected.length} files and assets/${scripts[0]}, assets/${styles[0]}`);
