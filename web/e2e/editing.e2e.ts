// Managing a series from its page: information typed by hand (kept through a
// rescan and a refresh from a source), the cover chosen from a page,
// favourites, archive and categories as library filters, and deletions.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, pairFirstContext, test, waitForLibrary } from './support/test';
import { startFakeSuwayomi, suwayomiEnv, waitForProviders, type FakeSuwayomi } from './support/suwayomi';

const cardTitles = (page: Page) => page.locator('.grid .card-title');

test.describe('series management', () => {
  let fake: FakeSuwayomi | undefined;
  test.afterEach(async () => {
    await fake?.stop();
    fake = undefined;
  });

  test('information typed by hand shows everywhere and outlives a rescan and a refresh from a source', async ({
    page,
    startServer,
  }) => {
    test.setTimeout(60_000);
    fake = await startFakeSuwayomi({
      sources: [{ id: '401', name: 'Marée Scans', lang: 'fr' }],
      mangas: [
        {
          source: '401',
          id: 4100,
          title: 'Marée Haute Chronique',
          author: 'Auteur de la source',
          description: 'Texte venu de la source.',
          genre: ['Drame'],
        },
      ],
    });
    const server = await startServer({
      series: [{ folder: 'Marée Haute', chapters: [{ folder: 'Chapitre 1', pages: 2 }] }],
      env: suwayomiEnv(fake),
    });
    await pairFirstContext(page.context(), server.baseURL);
    const [m] = await waitForLibrary(page.request, 1, server.baseURL);
    await waitForProviders(page.request, server.baseURL, ['suwayomi-401']);

    await page.goto(`${server.baseURL}/manga/${m.id}`);
    await page.getByRole('button', { name: 'Modifier les infos' }).click();
    const editor = page.getByRole('dialog', { name: 'Modifier les infos' });
    await editor.getByLabel('Titre', { exact: true }).fill('Marée Basse');
    await editor.getByLabel('Auteur').fill('Moi-même');
    await editor.getByRole('button', { name: 'Enregistrer' }).click();
    await expect(page.getByText('Informations enregistrées — aucune source ne les remplacera.')).toBeVisible();
    await expect(page.getByRole('heading', { level: 1, name: 'Marée Basse' })).toBeVisible();
    await expect(page.getByText('Dossier : Marée Haute')).toBeVisible();

    // The library shows the typed title, before and after a rescan.
    await page.goto(`${server.baseURL}/`);
    await expect(cardTitles(page)).toHaveText(['Marée Basse']);
    expect((await page.request.post(`${server.baseURL}/api/v1/library/rescan`)).ok()).toBeTruthy();
    await page.reload();
    await expect(cardTitles(page)).toHaveText(['Marée Basse']);

    // The editor saved every field by hand: a refresh finds the series by its
    // folder title yet changes none of them.
    await page.goto(`${server.baseURL}/manga/${m.id}`);
    await page.getByRole('button', { name: 'Actualiser les infos' }).click();
    await expect(page.getByText('Infos mises à jour.')).toBeVisible();
    await expect(page.locator('.facts')).toContainText('Moi-même');
    await expect(page.getByText('Texte venu de la source.')).toHaveCount(0);

    // One field handed back follows the source again; the author stays as typed.
    await page.getByRole('button', { name: 'Modifier les infos' }).click();
    await editor.getByRole('button', { name: 'Rendre à la gestion automatique (Description)' }).click();
    await expect(page.getByText('Ce champ redevient géré automatiquement.')).toBeVisible();
    await editor.getByRole('button', { name: 'Annuler' }).click();
    await page.getByRole('button', { name: 'Actualiser les infos' }).click();
    await expect(page.getByText('Texte venu de la source.')).toBeVisible();
    await expect(page.locator('.facts')).toContainText('Moi-même');
    await expect(page.locator('.facts')).not.toContainText('Auteur de la source');
  });

  test('a page becomes the cover; favourites, archive and categories filter the library', async ({
    page,
    startServer,
  }) => {
    test.setTimeout(60_000);
    const server = await startServer({
      series: [
        { folder: 'Alpha', cover: true, chapters: [{ folder: 'Chapitre 1', pages: 2 }] },
        { folder: 'Bravo', chapters: [{ folder: 'Chapitre 1', pages: 1 }] },
        { folder: 'Charlie', chapters: [{ folder: 'Chapitre 1', pages: 1 }] },
      ],
    });
    await pairFirstContext(page.context(), server.baseURL);
    const listed = await waitForLibrary(page.request, 3, server.baseURL);
    const id = (title: string) => listed.find((s) => s.title === title)!.id;
    const coverBytes = async () =>
      (await page.request.get(`${server.baseURL}/api/v1/covers/${id('Alpha')}`)).body().then((b) => b.toString('hex'));
    const before = await coverBytes();

    await page.goto(`${server.baseURL}/manga/${id('Alpha')}`);
    await page.getByRole('button', { name: 'Choisir la couverture' }).click();
    await page.getByRole('button', { name: 'Page 2 comme couverture' }).click();
    await expect(page.getByText('Couverture enregistrée.')).toBeVisible();
    expect(await coverBytes()).not.toEqual(before);

    await page.getByRole('button', { name: '☆ Ajouter aux favoris' }).click();
    await expect(page.getByText('Ajouté aux favoris.')).toBeVisible();
    await expect(page.getByRole('button', { name: '★ Favori' })).toHaveAttribute('aria-pressed', 'true');

    await page.getByRole('button', { name: 'Catégories' }).click();
    const cats = page.getByRole('dialog', { name: 'Catégories' });
    await cats.getByLabel('Nouvelle catégorie').fill('  Polar ');
    await cats.getByRole('button', { name: 'Ajouter' }).click();
    await expect(cats.getByRole('checkbox', { name: 'Polar' })).toBeChecked();
    await cats.getByRole('button', { name: 'Enregistrer' }).click();
    await expect(page.getByText('Catégories enregistrées.')).toBeVisible();
    await expect(page.locator('.facts .tag', { hasText: 'Polar' })).toBeVisible();

    await page.goto(`${server.baseURL}/manga/${id('Bravo')}`);
    await page.getByRole('button', { name: 'Archiver' }).click();
    await expect(page.getByText('Série archivée : rangée hors de la grille, rien n’est supprimé.')).toBeVisible();
    await expect(page.getByRole('button', { name: 'Désarchiver' })).toBeVisible();

    await page.goto(`${server.baseURL}/`);
    await expect(cardTitles(page)).toHaveText(['Alpha', 'Charlie']);
    const chip = (name: string) => page.getByRole('group', { name: 'Filtres' }).getByRole('button', { name });
    await chip('Favoris').click();
    await expect(cardTitles(page)).toHaveText(['Alpha']);
    await chip('Favoris').click();
    await chip('Polar').click();
    await expect(cardTitles(page)).toHaveText(['Alpha']);
    await chip('Polar').click();
    await chip('Archivées').click();
    await expect(cardTitles(page)).toHaveText(['Bravo']);
    await chip('En rayon').click();

    // The sort is the server's: it holds on another visit.
    await page.getByLabel('Trier la bibliothèque').selectOption({ label: 'Mise à jour récente' });
    await page.reload();
    await expect(page.getByLabel('Trier la bibliothèque')).toHaveValue('recent');
  });

  test('a chapter and then the series are deleted only once confirmed', async ({ page, startServer }) => {
    const server = await startServer({
      series: [
        {
          folder: 'Delta',
          chapters: [
            { folder: 'Chapitre 1', pages: 1 },
            { folder: 'Chapitre 2', pages: 1 },
          ],
        },
        { folder: 'Echo', chapters: [{ folder: 'Chapitre 1', pages: 1 }] },
      ],
    });
    await pairFirstContext(page.context(), server.baseURL);
    const listed = await waitForLibrary(page.request, 2, server.baseURL);
    const delta = listed.find((s) => s.title === 'Delta')!.id;
    await page.goto(`${server.baseURL}/manga/${delta}`);

    const asked: string[] = [];
    let accept = false;
    page.on('dialog', (d) => {
      asked.push(d.message());
      void (accept ? d.accept() : d.dismiss());
    });
    const row = page.locator('.chapter', { hasText: 'Chapitre 1' });
    await row.getByRole('button', { name: 'Supprimer ce chapitre' }).click();
    await expect.poll(() => asked).toEqual(['Supprimer ce chapitre ?']);
    await expect(page.locator('.chapter')).toHaveCount(2);
    accept = true;
    await row.getByRole('button', { name: 'Supprimer ce chapitre' }).click();
    await expect(page.getByText('Chapitre 1 supprimé.')).toBeVisible();
    await expect(page.locator('.chapter')).toHaveCount(1);
    expect(existsSync(join(server.libraryDir, 'Delta', 'Chapitre 1'))).toBe(false);

    await page.getByRole('button', { name: 'Supprimer ce manga' }).click();
    await expect(page.getByText('« Delta » supprimé de la bibliothèque.')).toBeVisible();
    expect(asked.at(-1)).toBe('Supprimer ce manga ?');
    await expect(page).toHaveURL(`${server.baseURL}/`);
    await expect(cardTitles(page)).toHaveText(['Echo']);
    expect(existsSync(join(server.libraryDir, 'Delta'))).toBe(false);
  });
});
