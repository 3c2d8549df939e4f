// Self-update from the settings screen: a copy of the program that trusts a
// key made here finds a newer release on a loopback site, installs it, and
// the page left open reloads by itself once the new version answers. The
// restarted server is not a child of this test: it is found by its lock on
// the data folder and stopped at the end.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { lockHolder, stopPid } from './support/detached';
import { builtVersion, serveFiles, sha256Hex, signingKey, stampedCopy, tarGz } from './support/release';
import { korvelBinary } from './support/server';
import { expect, pairFirstContext, test } from './support/test';

test('the settings install a newer version and the open page reloads into it', async ({ browser, startServer }) => {
  test.setTimeout(120_000);
  const work = mkdtempSync(join(tmpdir(), 'korvel-e2e-update-'));
  const key = signingKey();
  const current = builtVersion(korvelBinary());
  const newer = `9${current.slice(1)}`;
  const exe = join(work, 'korvel');
  const oldBytes = stampedCopy(korvelBinary(), exe, key.publicHex);
  const newBytes = stampedCopy(korvelBinary(), join(work, 'release-korvel'), key.publicHex, newer);
  const archive = tarGz('korvel', newBytes);
  const files = new Map<string, Buffer>([[`/korvel-${newer}.tar.gz`, archive]]);
  const site = await serveFiles(files);
  const manifest = Buffer.from(
    JSON.stringify({
      version: newer,
      url: `${site.baseURL}/korvel-${newer}.tar.gz`,
      sha256: sha256Hex(archive),
      notes: 'Pages plus nettes',
    }),
  );
  files.set('/latest.json', manifest);
  files.set('/latest.json.sig', Buffer.from(key.sign(manifest)));

  const server = await startServer({
    series: [],
    binary: exe,
    env: { KORVEL_UPDATE_MANIFEST_URL: `${site.baseURL}/latest.json`, KORVEL_UPDATE_ALLOW_LOOPBACK_HTTP: '1' },
  });
  const firstPid = lockHolder(server.dataDir);
  const context = await browser.newContext();
  try {
    await pairFirstContext(context, server.baseURL, 'e2e-update');
    const page = await context.newPage();
    await page.goto(`${server.baseURL}/settings`);
    await expect(page.getByTestId('current-version')).toHaveText(`Version actuelle : ${current}`);

    await page.getByRole('button', { name: 'Rechercher une mise à jour' }).click();
    await expect(page.getByText(`La version ${newer} est disponible.`)).toBeVisible();
    await expect(page.getByText('Pages plus nettes')).toBeVisible();

    // A mark that only this page load carries: gone after the reload.
    await page.evaluate(() => ((window as unknown as { beforeUpdate: boolean }).beforeUpdate = true));
    await page.locator('.update-offer').getByRole('button', { name: 'Installer', exact: true }).click();
    await expect(page.getByRole('status').filter({ hasText: 'Installation en cours' })).toBeVisible();

    await expect(page.getByTestId('current-version')).toHaveText(`Version actuelle : ${newer}`, { timeout: 60_000 });
    expect(await page.evaluate(() => (window as unknown as { beforeUpdate?: boolean }).beforeUpdate)).toBeUndefined();

    const restarted = lockHolder(server.dataDir);
    expect(restarted).not.toBeNull();
    expect(restarted).not.toBe(firstPid);
    expect(readFileSync(exe).equals(newBytes)).toBe(true);
    expect(readFileSync(`${exe}.previous`).equals(oldBytes)).toBe(true);
  } finally {
    await context.close();
    const left = lockHolder(server.dataDir);
    if (left !== null && left !== firstPid) await stopPid(left);
    await site.close();
    rmSync(work, { recursive: true, force: true });
  }
});
