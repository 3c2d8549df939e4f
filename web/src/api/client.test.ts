import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, buildURL, request, requestEarly, sessionLostEvent, unreachableMessage } from './client';

function answer(status: number, body?: string, type = 'application/json') {
  return vi.fn(async () => new Response(body ?? null, { status, headers: body ? { 'Content-Type': type } : {} }));
}

afterEach(() => vi.unstubAllGlobals());

describe('request failures', () => {
  const cases: { name: string; status: number; body?: string; type?: string; message: string; code: string }[] = [
    {
      name: 'error envelope gives its message',
      status: 404,
      body: '{"error":{"code":"manga_not_found","message":"Manga introuvable"}}',
      message: 'Manga introuvable',
      code: 'manga_not_found',
    },
    {
      name: 'plain text body',
      status: 404,
      body: '404 page not found',
      type: 'text/plain',
      message: 'La requête a échoué (404).',
      code: '',
    },
    { name: 'empty body', status: 500, message: 'La requête a échoué (500).', code: '' },
    {
      name: 'JSON without envelope',
      status: 502,
      body: '{"detail":"x"}',
      message: 'La requête a échoué (502).',
      code: '',
    },
    {
      name: 'envelope with empty message',
      status: 400,
      body: '{"error":{"code":"x","message":""}}',
      message: 'La requête a échoué (400).',
      code: '',
    },
  ];
  it.each(cases)('$name', async ({ status, body, type, message, code }) => {
    vi.stubGlobal('fetch', answer(status, body, type));
    const err = await request('GET', '/api/v1/mangas/1').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBe(status);
    expect((err as ApiError).message).toBe(message);
    expect((err as ApiError).code).toBe(code);
  });

  it('an unreachable server fails with status 0 and the connection message', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => {
        throw new TypeError('Failed to fetch');
      }),
    );
    const err = (await request('GET', '/api/v1/mangas').catch((e: unknown) => e)) as ApiError;
    expect(err.status).toBe(0);
    expect(err.message).toBe(unreachableMessage);
  });

  it.each([
    ['/api/v1/mangas', 1],
    ['/api/v1/devices/3', 1],
    ['/api/v1/auth/pair', 0],
    ['/api/v1/auth/me', 0],
  ])('401 on %s raises session loss %d time(s)', async (path, times) => {
    vi.stubGlobal('fetch', answer(401, '{"error":{"code":"unauthenticated","message":"Session expirée"}}'));
    const seen = vi.fn();
    window.addEventListener(sessionLostEvent, seen);
    await request('GET', path).catch(() => undefined);
    window.removeEventListener(sessionLostEvent, seen);
    expect(seen).toHaveBeenCalledTimes(times);
  });

  it('403 never raises session loss', async () => {
    vi.stubGlobal('fetch', answer(403, '{"error":{"code":"invalid_origin","message":"Requête refusée"}}'));
    const seen = vi.fn();
    window.addEventListener(sessionLostEvent, seen);
    await request('GET', '/api/v1/mangas').catch(() => undefined);
    window.removeEventListener(sessionLostEvent, seen);
    expect(seen).not.toHaveBeenCalled();
  });
});

describe('request successes', () => {
  it('204 yields nothing, 200 the decoded body', async () => {
    vi.stubGlobal('fetch', answer(204));
    expect(await request('DELETE', '/api/v1/devices/1')).toBeUndefined();
    vi.stubGlobal('fetch', answer(200, '{"mangas":[],"sort":"title"}'));
    expect(await request('GET', '/api/v1/mangas')).toEqual({ mangas: [], sort: 'title' });
  });

  it('sends JSON bodies with their content type', async () => {
    const fetch = answer(200, '{"read":true}');
    vi.stubGlobal('fetch', fetch);
    await request('POST', '/api/v1/chapters/4/read', { json: { read: true }, keepalive: true });
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/api/v1/chapters/4/read');
    expect(init.method).toBe('POST');
    expect(init.body).toBe('{"read":true}');
    expect((init.headers as Record<string, string>)['Content-Type']).toBe('application/json');
    expect(init.keepalive).toBe(true);
  });
});

describe('reads started early', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    { name: 'a good answer is taken once', early: 200, waitMs: 0, calls: 2, got: 'early' },
    { name: 'a failed one is asked again', early: 401, waitMs: 0, calls: 3, got: 'late' },
    { name: 'an old one is asked again', early: 200, waitMs: 11_000, calls: 3, got: 'late' },
  ])('$name', async ({ early, waitMs, calls, got }) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const path = `/api/v1/early-${early}-${waitMs}`;
    const fetch = vi
      .fn()
      .mockResolvedValueOnce(new Response(JSON.stringify({ got: 'early' }), { status: early }))
      .mockImplementation(async () => new Response(JSON.stringify({ got: 'late' }), { status: 200 }));
    vi.stubGlobal('fetch', fetch);
    requestEarly(path);
    requestEarly(path);
    vi.advanceTimersByTime(waitMs);
    expect(await request('GET', path)).toEqual({ got });
    // Taken or dropped: the next read asks the server.
    expect(await request('GET', path)).toEqual({ got: 'late' });
    expect(fetch).toHaveBeenCalledTimes(calls);
  });
});

describe('buildURL', () => {
  it.each([
    [{}, '/x'],
    [{ q: 'one piece', filter: '' }, '/x?q=one+piece'],
    [{ q: 'a&b=c', category: 'Shōnen' }, '/x?q=a%26b%3Dc&category=Sh%C5%8Dnen'],
    [{ n: 0, m: undefined, z: null }, '/x?n=0'],
  ])('%o', (query, want) => {
    expect(buildURL('/x', query)).toBe(want);
  });
});
