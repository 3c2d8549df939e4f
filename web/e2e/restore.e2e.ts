// Backup and restore from the settings screen: download a backup, let the
// library move on, restore the backup, watch the server restart and read the
// report. The restarted server is not a child of this test: it is found by
// its lock on the data folder and stopped at the end.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { lockHolder, stopPid } from './support/detached';
import { expect, pairFirstContext, test, waitForLibrary, writeFixtureLibrary } from './support/test';

const first = { folder: 'Sentinelle', chapters: [{ folder: 'Chapitre 1', pages: 1 }] };
const second = { folder: 'Nuit Blanche', chapters: [{ folder: 'Chapitre 1', pages: 1 }] };

test('a backup is downloaded, restored from the settings, and the server comes back with it', async ({
  browser,
  startServer,
}) => {
  test.setTimeout(120_000);
  const server = await startServer({ series: [first] });
  const firstPid = lockHolder(server.dataDir);
  const work = mkdtempSync(join(tmpdir(), 'korvel-e2e-backup-'));
  const context = await browser.newContext();
  try {
    await pairFirstContext(context, server.baseURL, 'e2e-restore');
    await waitForLibrary(context.request, 1, server.baseURL);
    const page = await context.newPage();
    await page.goto(`${server.baseURL}/settings`);
    await expect(page.getByRole('heading', { name: 'Sauvegarde', exact: true })).toBeVisible();

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('link', { name: 'Télécharger une sauvegarde' }).click(),
    ]);
    expect(download.suggestedFilename()).toMatch(/^korvel-\d{8}-\d{6}\.db$/);
    const backup = join(work, download.suggestedFilename());
    await download.saveAs(backup);

    // The library moves on after the backup.
    writeFixtureLibrary(server.libraryDir, [second]);
    const rescan = await context.request.post(`${server.baseURL}/api/v1/library/rescan`, {
      headers: { Origin: server.baseURL },
    });
    expect(rescan.ok(), await rescan.text()).toBeTruthy();
    await waitForLibrary(context.request, 2, server.baseURL);

    await page.locator('input[type=file]').setInputFiles(backup);
    const summary = page.getByTestId('restore-summary');
    await expect(summary).toContainText('Mangas1');
    await expect(summary).toContainText('Version du schéma de la sauvegarde');
    await expect(page.locator('.restore-warning')).toContainText('la base actuelle sera remplacée');

    await page.getByRole('button', { name: 'Remplacer la base et redémarrer' }).click();
    await expect(page.getByText('Redémarrage…')).toBeVisible();
    await expect(page.getByTestId('restore-report')).toHaveText('Restauration réussie — 1 mangas, base vérifiée.', {
      timeout: 60_000,
    });

    // Served by another process now (the count above is the restored base's,
    // read before that server's own library scan), and the report was given once.
    const restarted = lockHolder(server.dataDir);
    expect(restarted).not.toBeNull();
    expect(restarted).not.toBe(firstPid);
    const status = await (await context.request.get(`${server.baseURL}/api/v1/restore/status`)).json();
    expect(status).toEqual({ restored: false });
  } finally {
    await context.close();
    const left = lockHolder(server.dataDir);
    if (left !== null && left !== firstPid) await stopPid(left);
    rmSync(work, { recursive: true, force: true });
  }
});
