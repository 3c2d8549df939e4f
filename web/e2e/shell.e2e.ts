import { decodeQR } from './support/qr';
import {
  expect,
  fixtureSeries,
  issueCode,
  pairFirstContext,
  pairFirstDevice,
  test,
  waitForLibrary,
} from './support/test';

test.describe('pairing gate', () => {
  test('a fresh server shows a QR code to loopback; following the link pairs and lands in the library', async ({
    page,
    startServer,
  }) => {
    // Bound to every interface, the server offers a LAN address in its link;
    // the browser itself still talks to it through 127.0.0.1.
    const server = await startServer({ host: '0.0.0.0' });
    await page.goto(`${server.baseURL}/`);

    const qr = page.getByRole('img', { name: 'QR code du lien d’association' });
    await expect(qr).toBeVisible();
    await expect(page.getByText('Il est valable 10 minutes', { exact: false })).toBeVisible();
    const link = (await page.locator('.link-text code').textContent())!.trim();
    expect(link).toMatch(/^http:\/\/[^/]+\/pair\?t=[A-Za-z0-9_-]{20,}$/);
    expect(link.startsWith('http://127.')).toBe(false);
    expect(decodeQR(await qr.screenshot())).toBe(link);

    await page.getByRole('link', { name: 'Ouvrir sur cet appareil' }).click();
    await expect(page).toHaveURL(/\/pair\?t=/);
    await expect(page.getByRole('heading', { name: 'Associer cet appareil' })).toBeVisible();
    await page.getByRole('button', { name: 'Associer', exact: true }).click();

    await expect(page).toHaveURL(`${server.baseURL}/`);
    await expect(page.getByRole('heading', { name: 'Bibliothèque' })).toBeVisible();
    await expect(page.locator('.grid .card')).toHaveCount(fixtureSeries.length);

    const me = await (await page.request.get(`${server.baseURL}/api/v1/auth/me`)).json();
    expect(me.device.name).toBe('Navigateur');
  });

  test('when a first device pairs elsewhere, the waiting gate reloads and asks for a code', async ({
    page,
    startServer,
  }) => {
    const server = await startServer({ host: '0.0.0.0' });
    await page.goto(`${server.baseURL}/`);
    await expect(page.getByRole('img', { name: 'QR code du lien d’association' })).toBeVisible();
    const reloaded = page.waitForEvent('load');
    const phone = await pairFirstDevice(server.baseURL, 'Téléphone');
    await reloaded;
    await expect(page.getByRole('heading', { name: 'Cet appareil n’est pas encore associé' })).toBeVisible();
    await expect(page.getByPlaceholder('ABCD-EFGH')).toBeVisible();
    await phone.dispose();
  });

  test('a server listening only on loopback explains that no other device can reach it', async ({
    page,
    startServer,
  }) => {
    const server = await startServer();
    await page.goto(`${server.baseURL}/accueil`);
    await expect(
      page.getByRole('heading', { name: 'Aucun autre appareil ne peut encore joindre Korvel' }),
    ).toBeVisible();
    await expect(page.locator('.gate code')).toHaveText(server.baseURL);
    await expect(page.getByRole('img', { name: /QR code/ })).toHaveCount(0);
  });

  test('a second browser pairs with the code shown in the first one’s settings, typed in lower case', async ({
    pairedPage,
    browser,
    baseURL,
  }) => {
    await pairedPage.goto('/settings');
    await pairedPage.getByRole('button', { name: 'Inviter un appareil' }).click();
    const code = (await pairedPage.getByTestId('pairing-code').textContent())!.trim();
    expect(code).toMatch(/^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    await expect(pairedPage.getByRole('img', { name: 'QR code d’invitation' })).toBeVisible();

    const other = await browser.newContext();
    const phone = await other.newPage();
    await phone.goto(`${baseURL}/`);
    await expect(phone.getByRole('heading', { name: 'Cet appareil n’est pas encore associé' })).toBeVisible();
    await phone.getByPlaceholder('ABCD-EFGH').fill(code.toLowerCase());
    await phone.getByLabel('Nom de cet appareil').fill('Tablette du salon');
    await phone.getByRole('button', { name: 'Associer avec le code' }).click();
    await expect(phone.getByRole('heading', { name: 'Bibliothèque' })).toBeVisible();
    await expect(phone.locator('.grid .card').first()).toBeVisible();

    await pairedPage.reload();
    await expect(pairedPage.locator('.device-name', { hasText: 'Tablette du salon' })).toBeVisible();
    await other.close();
  });

  test('a wrong code is refused with its message and the gate stays', async ({ page, baseURL }) => {
    await page.goto(`${baseURL}/`);
    await page.getByPlaceholder('ABCD-EFGH').fill('zzzz-zzzz');
    await page.getByRole('button', { name: 'Associer avec le code' }).click();
    await expect(page.getByRole('alert')).toHaveText('Code invalide, expiré, ou déjà utilisé.');
  });

  test('/p/<code> pre-fills the code and /pair?t=…&auto=1 pairs at once as this computer', async ({
    browser,
    admin,
    baseURL,
  }) => {
    const { code, token } = await issueCode(admin);

    const a = await browser.newContext();
    const pa = await a.newPage();
    await pa.goto(`${baseURL}/p/${code}`);
    await expect(pa.getByLabel('Code d’association')).toHaveValue(code);
    await pa.getByRole('button', { name: 'Associer', exact: true }).click();
    await expect(pa.getByRole('heading', { name: 'Bibliothèque' })).toBeVisible();
    await a.close();

    // The invitation's token is a second credential, independent of its code.
    const b = await browser.newContext();
    const pb = await b.newPage();
    await pb.goto(`${baseURL}/pair?t=${encodeURIComponent(token)}&auto=1`);
    await expect(pb.getByRole('heading', { name: 'Bibliothèque' })).toBeVisible();
    const me = await (await pb.request.get(`${baseURL}/api/v1/auth/me`)).json();
    expect(me.device.name).toBe('Cet ordinateur');
    await b.close();
  });

  test('revoking a device in one browser sends the other back to the pairing gate', async ({
    browser,
    pair,
    baseURL,
  }) => {
    const ctxA = await browser.newContext();
    const ctxB = await browser.newContext();
    await pair(ctxA, 'Ordinateur A');
    const deviceB = await pair(ctxB, 'Téléphone B');
    const a = await ctxA.newPage();
    const b = await ctxB.newPage();
    await b.goto(`${baseURL}/`);
    await expect(b.locator('.grid .card').first()).toBeVisible();

    await a.goto(`${baseURL}/settings`);
    a.once('dialog', (d) => void d.accept());
    await a.locator(`.device[data-device-id="${deviceB.id}"]`).getByRole('button', { name: 'Déconnecter' }).click();
    await expect(a.locator(`.device[data-device-id="${deviceB.id}"]`)).toHaveCount(0);

    // B's next call is refused and the shell returns to the gate.
    await b.locator('.grid .card').first().click();
    await expect(b.getByRole('heading', { name: 'Cet appareil n’est pas encore associé' })).toBeVisible();
    await ctxA.close();
    await ctxB.close();
  });
});

test.describe('shell', () => {
  test('unknown paths show the not-found page with the requested path', async ({ pairedPage }) => {
    await pairedPage.goto('/nulle-part?x=1');
    await expect(pairedPage.getByRole('heading', { name: "Cette page n'existe pas" })).toBeVisible();
    await expect(pairedPage.locator('.not-found code')).toHaveText('/nulle-part');
    await pairedPage.getByRole('link', { name: 'Accueil' }).last().click();
    await expect(pairedPage).toHaveURL(/\/accueil$/);
  });

  test('with the server stopped, an action shows the connection message', async ({ browser, startServer }) => {
    const server = await startServer();
    const ctx = await browser.newContext();
    await pairFirstContext(ctx, server.baseURL);
    const page = await ctx.newPage();
    await page.goto(`${server.baseURL}/`);
    await waitForLibrary(ctx.request, fixtureSeries.length, server.baseURL);
    await expect(page.getByRole('heading', { name: 'Bibliothèque' })).toBeVisible();
    await server.stop();
    await page.getByRole('searchbox').fill('brume');
    await expect(page.getByRole('alert')).toContainText(
      "Impossible de joindre Korvel. Vérifie ta connexion, ou que l'application est bien lancée sur ton PC.",
    );
    await ctx.close();
  });
});
