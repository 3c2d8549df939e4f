// Pairing and library helpers over the HTTP API, for test set-up.
import { expect, request as playwrightRequest, type APIRequestContext, type BrowserContext } from '@playwright/test';

let pairSeq = 0;

/**
 * Headers giving each set-up pairing its own rate-limit budget, as a local
 * proxy would: the server keys the pairing limit by the last X-Forwarded-For entry.
 */
function pairingHeaders(): Record<string, string> {
  pairSeq = (pairSeq % 250) + 1;
  return { 'X-Forwarded-For': `203.0.113.${pairSeq}` };
}

/** Pairs the first device of a fresh server with the token it offers to loopback. */
export async function pairFirstDevice(baseURL: string, name = 'e2e-admin'): Promise<APIRequestContext> {
  const ctx = await playwrightRequest.newContext({ baseURL });
  const status = await (await ctx.get('/api/v1/auth/pairing-status')).json();
  if (status.paired || !status.token) throw new Error(`server already paired: ${JSON.stringify(status)}`);
  const res = await ctx.post('/api/v1/auth/pair', {
    data: { token: status.token, device_name: name },
    headers: pairingHeaders(),
  });
  if (!res.ok()) throw new Error(`first pairing failed: ${res.status()} ${await res.text()}`);
  return ctx;
}

/** A short code issued by an already paired device. */
export async function issueCode(admin: APIRequestContext): Promise<{ code: string; token: string; base_url: string }> {
  const res = await admin.post('/api/v1/auth/pairing-code');
  expect(res.ok(), await res.text()).toBeTruthy();
  return res.json();
}

/** Pairs a browser context (its cookie jar) as a new device, through the API. */
export async function pairContext(context: BrowserContext, baseURL: string, admin: APIRequestContext, name: string) {
  const { code } = await issueCode(admin);
  const res = await context.request.post(`${baseURL}/api/v1/auth/pair`, {
    data: { token: code, device_name: name },
    headers: pairingHeaders(),
  });
  expect(res.ok(), await res.text()).toBeTruthy();
  return (await res.json()).device as { id: number; name: string };
}

/** Waits until the start-up scan has listed at least `count` series. */
export async function waitForLibrary(api: APIRequestContext, count: number, baseURL = '', timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const res = await api.get(`${baseURL}/api/v1/mangas`);
    if (res.ok()) {
      const body = await res.json();
      if (body.mangas.length >= count) return body.mangas as { id: number; title: string }[];
    }
    if (Date.now() > deadline) throw new Error(`library not scanned in time (${res.status()})`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

/** Pairs a browser context as the first device of a fresh server (loopback token). */
export async function pairFirstContext(context: BrowserContext, baseURL: string, name = 'e2e-first') {
  const status = await (await context.request.get(`${baseURL}/api/v1/auth/pairing-status`)).json();
  if (status.paired || !status.token) throw new Error(`server already paired: ${JSON.stringify(status)}`);
  const res = await context.request.post(`${baseURL}/api/v1/auth/pair`, {
    data: { token: status.token, device_name: name },
    headers: pairingHeaders(),
  });
  expect(res.ok(), await res.text()).toBeTruthy();
  return (await res.json()).device as { id: number; name: string };
}
