import { unlinkSync } from 'node:fs';
import { join } from 'node:path';
import { makePNG } from './support/png';
import { expect, pairFirstContext, test, waitForLibrary } from './support/test';
import { makeZip } from './support/zip';

const page = (shade: number) => makePNG(600, 900, [shade, shade, shade], [200, 40, 40], 60);

test.describe('library tools', () => {
  test('imports a CBZ from the web reader and reads it', async ({ browser, startServer }) => {
    const server = await startServer({
      series: [{ folder: 'Déjà Là', chapters: [{ folder: 'Chapitre 1', pages: 1 }] }],
    });
    const ctx = await browser.newContext({ baseURL: server.baseURL, locale: 'fr-FR' });
    await pairFirstContext(ctx, server.baseURL);
    await waitForLibrary(ctx.request, 1, server.baseURL);
    const tab = await ctx.newPage();
    await tab.goto('/');
    await expect(tab.locator('.grid .card')).toHaveCount(1);

    await tab.getByRole('button', { name: 'Importer', exact: true }).click();
    const dialog = tab.getByRole('dialog', { name: 'Importer des archives' });
    await expect(dialog).toBeVisible();
    const archive = makeZip([
      ['Chapitre 1/001.png', page(240)],
      ['Chapitre 1/002.png', page(220)],
      ['Chapitre 2/001.png', page(200)],
    ]);
    await dialog.getByLabel('Archives à importer').setInputFiles({
      name: 'Le_Grand.Voyage.cbz',
      mimeType: 'application/zip',
      buffer: archive,
    });
    // The preview: title guessed from the file name, editable; one chapter per folder.
    const title = dialog.getByLabel('Titre de la série');
    await expect(title).toHaveValue('Le Grand Voyage');
    await expect(dialog.getByText('Un chapitre par dossier de l’archive')).toBeVisible();
    await expect(dialog.getByRole('list', { name: 'Chapitres' }).locator('li')).toHaveCount(2);
    await title.fill('Le Grand Voyage');
    await dialog.getByRole('button', { name: 'Importer', exact: true }).click();
    await expect(dialog.getByText('« Le Grand Voyage » : 2 chapitres importés')).toBeVisible();
    await dialog.getByRole('link', { name: 'Ouvrir la série' }).click();

    await expect(tab.getByRole('heading', { level: 1, name: 'Le Grand Voyage' })).toBeVisible();
    await tab.getByRole('button', { name: 'Commencer la lecture' }).click();
    await expect(tab).toHaveURL(/\/reader\/\d+\/\d+/);
    await expect(tab.getByTestId('reader-counter')).toHaveText('1 / 2');
    const img = tab.locator('img[data-file="0"]');
    await expect(img).toBeVisible();
    await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.complete && el.naturalWidth)).toBe(600);

    // Back in the library, the new series is on the shelf.
    await tab.goto('/');
    await expect(tab.locator('.grid .card-title')).toContainText(['Le Grand Voyage']);
    await ctx.close();
  });

  test('an ambiguous archive asks how to import it', async ({ pairedPage: tab, admin }) => {
    await tab.goto('/');
    await tab.getByRole('button', { name: 'Importer', exact: true }).click();
    const dialog = tab.getByRole('dialog', { name: 'Importer des archives' });
    await dialog.getByLabel('Archives à importer').setInputFiles({
      name: 'melange.cbz',
      mimeType: 'application/zip',
      buffer: makeZip([
        ['cover.png', page(250)],
        ['ch1/1.png', page(230)],
      ]),
    });
    await expect(dialog.getByText('Structure ambiguë : des images à la racine et dans des dossiers')).toBeVisible();
    const go = dialog.getByRole('button', { name: 'Importer', exact: true });
    await expect(go).toBeDisabled();
    await dialog.getByLabel(/Tout en un chapitre/).check();
    await expect(go).toBeEnabled();
    // Cancelled: nothing imported, the picker is back.
    await dialog.getByRole('button', { name: 'Annuler cet import' }).click();
    await expect(dialog.getByTestId('import-drop-zone')).toBeVisible();
    const list = await (await admin.get('/api/v1/mangas?q=melange')).json();
    expect(list.mangas).toHaveLength(0);
  });

  test('the integrity check reports a deleted page file', async ({ browser, startServer }) => {
    const server = await startServer({
      series: [{ folder: 'Pages Perdues', chapters: [{ folder: 'Chapitre 3', pages: 3 }] }],
    });
    const ctx = await browser.newContext({ baseURL: server.baseURL, locale: 'fr-FR' });
    await pairFirstContext(ctx, server.baseURL);
    await waitForLibrary(ctx.request, 1, server.baseURL);
    const libraryDir = (await (await ctx.request.get('/api/v1/library/settings')).json()).path as string;
    unlinkSync(join(libraryDir, 'Pages Perdues', 'Chapitre 3', '002.png'));

    const tab = await ctx.newPage();
    await tab.goto('/settings');
    const section = tab.locator('section.panel', {
      has: tab.getByRole('heading', { name: 'Vérifier la bibliothèque' }),
    });
    await expect(section.getByText('Aucune vérification n’a encore été faite.')).toBeVisible();
    await section.getByRole('button', { name: 'Lancer la vérification' }).click();
    const report = section.getByTestId('integrity-report');
    await expect(report.getByText('1 chapitre vérifié, 3 pages : 1 problème trouvé.')).toBeVisible();
    await expect(report.getByRole('link', { name: 'Pages Perdues' })).toHaveAttribute('href', /\/manga\/\d+$/);
    await expect(report.getByText('Chapitre 3 — 1 page manquante sur le disque')).toBeVisible();
    // No repair button: downloads are not part of this server yet.
    await expect(report.getByRole('button')).toHaveCount(0);
    await report.getByRole('link', { name: 'Pages Perdues' }).click();
    await expect(tab.getByRole('heading', { level: 1, name: 'Pages Perdues' })).toBeVisible();
    await ctx.close();
  });
});
