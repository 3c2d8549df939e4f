// The remote-access section of the settings: a stub `tailscale` on the
// server's PATH makes it publish itself on a tailnet address, and a loopback
// stand-in for the short-link service records the claims and releases of the
// public alias.
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type IncomingMessage } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, pairFirstContext, test } from './support/test';

/** A `tailscale` that answers with this backend state. */
const tailscaleStub = (state: string) => `#!/bin/sh
case "$1" in
  version) printf '1.76.1\\n' ;;
  status) printf '{"BackendState":"${state}","Self":{"DNSName":"box.tail1234.ts.net."}}\\n' ;;
  serve) ;;
  *) exit 2 ;;
esac
`;

function stubDir(state: string): string {
  const bin = mkdtempSync(join(tmpdir(), 'korvel-e2e-stubs-'));
  writeFileSync(join(bin, 'tailscale'), tailscaleStub(state));
  chmodSync(join(bin, 'tailscale'), 0o755);
  return bin;
}

interface Call {
  method: string;
  path: string;
  body: string;
}

async function readBody(req: IncomingMessage): Promise<string> {
  const chunks: Buffer[] = [];
  for await (const c of req) chunks.push(c as Buffer);
  return Buffer.concat(chunks).toString('utf8');
}

/** The short-link service: "pris" is taken, every other name is granted. */
async function fakeShortLinks() {
  const calls: Call[] = [];
  const server = createServer(async (req, res) => {
    const body = await readBody(req);
    calls.push({ method: req.method ?? '', path: req.url ?? '', body });
    const taken = req.method === 'POST' && JSON.parse(body).alias === 'pris';
    res.writeHead(taken ? 409 : 200, { 'Content-Type': 'application/json' });
    res.end(taken ? '{"error":"alias_taken"}' : '{}');
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  const addr = server.address();
  const port = typeof addr === 'object' && addr ? addr.port : 0;
  return {
    baseURL: `http://127.0.0.1:${port}`,
    calls,
    close: () => new Promise<void>((r) => server.close(() => r())),
  };
}

test('remote access shows the tailnet address and claims, refuses and clears the short link', async ({
  browser,
  startServer,
}) => {
  const bin = stubDir('Running');
  const links = await fakeShortLinks();
  const server = await startServer({
    series: [],
    env: {
      PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
      KORVEL_ALIAS_SERVICE_URL: links.baseURL,
      KORVEL_ALIAS_ALLOW_LOOPBACK_HTTP: '1',
    },
  });
  const context = await browser.newContext();
  try {
    await pairFirstContext(context, server.baseURL, 'e2e-remote');
    const page = await context.newPage();
    await page.goto(`${server.baseURL}/settings`);
    const section = page.getByTestId('remote-access');
    const publicURL = `https://box.tail1234.ts.net:${server.port}`;
    await expect(section.getByText('Accès à distance prêt')).toBeVisible();
    await expect(section.locator('.remote-url').first()).toHaveText(publicURL);
    await expect(section.getByRole('img', { name: 'QR code de l’adresse publique' })).toHaveAttribute(
      'data-qr-text',
      publicURL,
    );

    const alias = section.getByTestId('remote-alias');
    const field = alias.getByRole('textbox', { name: 'Nom du lien' });
    const claim = alias.getByRole('button', { name: 'Réserver ce nom' });

    // Refusals are shown next to the field, in French; nothing is claimed.
    await field.fill('pris');
    await claim.click();
    await expect(alias.getByRole('alert')).toHaveText(
      'Ce nom est déjà pris. Essaie autre chose, par exemple en ajoutant ton prénom.',
    );
    await field.fill('ab');
    await claim.click();
    await expect(alias.getByRole('alert')).toHaveText(
      'Entre 3 et 32 caractères : lettres, chiffres et tirets, en commençant par une lettre ou un chiffre.',
    );

    await field.fill('  Ma-Biblio ');
    await claim.click();
    const short = `${links.baseURL}/l/ma-biblio`;
    await expect(alias.locator('.remote-url')).toHaveText(short);
    await expect(alias.getByRole('img', { name: 'QR code du lien court' })).toHaveAttribute('data-qr-text', short);
    await expect(alias.getByRole('button', { name: 'Copier le lien' })).toBeVisible();
    await expect(alias.getByRole('alert')).toHaveCount(0);
    await expect(field).toHaveValue('ma-biblio');

    // Still there after a reload: it is the server's.
    await page.reload();
    await expect(alias.locator('.remote-url')).toHaveText(short);

    await alias.getByRole('button', { name: 'Supprimer le lien court' }).click();
    await expect(alias.locator('.remote-url')).toHaveCount(0);
    await expect(field).toHaveValue('');

    const seen = links.calls.map((c) => `${c.method} ${c.path} ${c.method === 'POST' ? JSON.parse(c.body).alias : ''}`);
    expect(seen).toEqual(['POST /api/alias pris', 'POST /api/alias ma-biblio', 'DELETE /api/alias/ma-biblio ']);
  } finally {
    await context.close();
    await links.close();
    rmSync(bin, { recursive: true, force: true });
  }
});

test('without a tailnet address the short link is locked and says why', async ({ browser, startServer }) => {
  const bin = stubDir('NeedsLogin');
  const server = await startServer({
    series: [],
    env: {
      PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
      KORVEL_ALIAS_SERVICE_URL: 'http://127.0.0.1:9',
      KORVEL_ALIAS_ALLOW_LOOPBACK_HTTP: '1',
    },
  });
  const context = await browser.newContext();
  try {
    await pairFirstContext(context, server.baseURL, 'e2e-remote-locked');
    const page = await context.newPage();
    await page.goto(`${server.baseURL}/settings`);
    const section = page.getByTestId('remote-access');
    await expect(section.getByText('Tailscale n’est pas connecté')).toBeVisible();
    const alias = section.getByTestId('remote-alias');
    await expect(alias.getByTestId('alias-locked')).toContainText('publié sur Tailscale');
    await expect(alias.getByRole('textbox', { name: 'Nom du lien' })).toBeDisabled();
    await expect(alias.getByRole('button', { name: 'Réserver ce nom' })).toBeDisabled();
  } finally {
    await context.close();
    rmSync(bin, { recursive: true, force: true });
  }
});
