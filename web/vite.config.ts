import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

/**
 * Writes dist/sw.js from scripts/service-worker.js: the shell's file list (the
 * page, the hashed bundle, the public files) and a cache name keyed by a hash
 * of all of them, so that each build with a change gets a cache of its own.
 */
function serviceWorker(): Plugin {
  return {
    name: 'korvel-service-worker',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const hash = createHash('sha256');
      const files: string[] = [];
      for (const name of Object.keys(bundle).sort()) {
        const item = bundle[name];
        hash.update(name).update(item.type === 'chunk' ? item.code : item.source);
        if (name !== 'index.html') files.push(`/${name}`);
      }
      const publicDir = new URL('./public/', import.meta.url);
      for (const name of readdirSync(publicDir).sort()) {
        hash.update(name).update(readFileSync(new URL(name, publicDir)));
        files.push(`/${name}`);
      }
      const template = readFileSync(new URL('./scripts/service-worker.js', import.meta.url), 'utf8');
      hash.update(template);
      const source = template
        .replace('__KORVEL_CACHE__', `korvel-shell-${hash.digest('hex').slice(0, 16)}`)
        .replace('__KORVEL_SHELL__', JSON.stringify(['/', ...files.sort()]));
      this.emitFile({ type: 'asset', fileName: 'sw.js', source });
    },
  };
}

// One script bundle and one style sheet with hashed names: the server embeds
// dist/ as a fixed file list and its CSP forbids inline scripts.
export default defineConfig({
  plugins: [serviceWorker()],
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    target: 'es2020',
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: {
    proxy: { '/api': 'http://127.0.0.1:8787' },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
