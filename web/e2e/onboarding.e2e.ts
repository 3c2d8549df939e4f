// First run: a fresh server on an empty library shows the guide; the owner
// types the folder where the series already are, restarts the server, and
// after a rescan the series are in the library.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pairFirstContext } from './support/api';
import { writeFixtureLibrary, type FixtureSeries } from './support/library';
import { freePort, korvelBinary } from './support/server';
import { expect, test } from './support/test';

const series: FixtureSeries[] = [
  {
    folder: 'Lanterne Rouge',
    chapters: [
      { folder: 'Chapitre 1', pages: 2 },
      { folder: 'Chapitre 2', pages: 1 },
    ],
  },
  { folder: 'Marée Haute', chapters: [{ folder: 'Chapitre 1', pages: 1 }] },
  // Pages straight in the series folder: skipped with a warning.
  { folder: 'Pages en vrac', chapters: [] },
];

interface Running {
  baseURL: string;
  stop(): Promise<void>;
}

// The server on a data folder that outlives it, without any library folder
// from the environment, so the stored choice is what counts.
async function startOn(dataDir: string): Promise<Running> {
  const port = await freePort();
  const logFile = `${dataDir}.log`; // beside it: the data folder may not exist yet
  const out = openSync(logFile, 'a');
  const child: ChildProcess = spawn(korvelBinary(), ['serve'], {
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: dataDir,
      LOCALAPPDATA: dataDir,
      KORVEL_DATA_DIR: dataDir,
      KORVEL_PORT: String(port),
      KORVEL_HOST: '127.0.0.1',
    },
    stdio: ['ignore', out, out],
  });
  const baseURL = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`korvel exited early:\n${readFileSync(logFile, 'utf8')}`);
    try {
      if ((await fetch(`${baseURL}/healthz`, { signal: AbortSignal.timeout(1000) })).ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`korvel did not start:\n${readFileSync(logFile, 'utf8')}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    baseURL,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise<void>((r) => child.once('exit', () => r()));
      child.kill('SIGTERM');
      await exited;
    },
  };
}

test.describe('first run', () => {
  let work = '';
  const running: Running[] = [];
  test.beforeEach(() => {
    work = mkdtempSync(join(tmpdir(), 'korvel-e2e-onboarding-'));
  });
  test.afterEach(async () => {
    for (const r of running.splice(0)) await r.stop();
    rmSync(work, { recursive: true, force: true });
  });

  test('the guide leads from an empty library to the series of a typed folder', async ({ page, context }) => {
    const dataDir = join(work, 'data');
    const mangas = join(work, 'Mes mangas');
    writeFixtureLibrary(mangas, series);

    const first = await startOn(dataDir);
    running.push(first);
    await pairFirstContext(context, first.baseURL);
    await page.goto(`${first.baseURL}/`);

    // Empty library: the guide, with the layout and the current (default) folder.
    const guide = page.getByTestId('onboarding-guide');
    await expect(guide.getByRole('heading', { name: 'Bienvenue dans Korvel' })).toBeVisible();
    await expect(guide.getByLabel('Exemple de rangement')).toContainText('Chapitre 1/');
    await expect(guide.getByTestId('library-path')).toHaveText(join(dataDir, 'library'));
    await expect(guide.getByText('Dossier par défaut')).toBeVisible();
    await expect(guide.getByRole('button', { name: 'Choisir un autre dossier…' })).toBeVisible();
    await guide.getByRole('button', { name: 'Actualiser la bibliothèque' }).click();
    await expect(guide.getByTestId('rescan-result')).toHaveText(/Aucune série trouvée/);

    // A relative path is refused with the server's message.
    await guide.getByLabel('Chemin complet d’un autre dossier').fill('Mes mangas');
    await guide.getByRole('button', { name: 'Utiliser ce dossier' }).click();
    await expect(guide.getByRole('alert')).toHaveText('Le chemin doit être absolu');

    // The folder where the series are, typed in full.
    await guide.getByLabel('Chemin complet d’un autre dossier').fill(mangas);
    await guide.getByRole('button', { name: 'Utiliser ce dossier' }).click();
    await expect(guide.getByTestId('library-path')).toHaveText(mangas);
    await expect(guide.getByText('Dossier par défaut')).toHaveCount(0);
    await expect(guide.getByRole('status').filter({ hasText: 'Nouveau dossier enregistré' })).toContainText(
      'prochain démarrage du serveur',
    );

    // Restart on the same data folder: the session and the choice are kept.
    // Leaving the page first closes its event stream, which would hold the
    // server's graceful shutdown open.
    await page.goto('about:blank');
    await first.stop();
    const second = await startOn(dataDir);
    running.push(second);
    await page.goto(`${second.baseURL}/settings`);
    const section = page.locator('.library-settings');
    await expect(section.getByTestId('library-path')).toHaveText(mangas);
    await expect(section).toContainText('prochain démarrage du serveur');
    await section.getByRole('button', { name: 'Actualiser la bibliothèque' }).click();
    const result = section.getByTestId('rescan-result');
    await expect(result).toContainText('2 séries et 3 chapitres trouvés.');
    await expect(result.locator('li')).toHaveText(['manga "Pages en vrac" has no chapter subdirectories, skipped']);

    await page.goto(`${second.baseURL}/`);
    await expect(page.locator('.grid .card-title')).toHaveText(['Lanterne Rouge', 'Marée Haute']);
    await expect(page.getByTestId('onboarding-guide')).toHaveCount(0);
    await page.goto('about:blank');
  });
});
