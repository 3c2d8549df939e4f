// The one request routine every endpoint function goes through: error
// envelope, unreachable server, session loss.

export const unreachableMessage =
  "Impossible de joindre Korvel. Vérifie ta connexion, ou que l'application est bien lancée sur ton PC.";

export const sessionLostEvent = 'kr:session-lost';

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  constructor(status: number, message: string, code = '') {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }
}

export interface RequestOptions {
  /** JSON body (sent with Content-Type application/json). */
  json?: unknown;
  /** Multipart body for the uploads. */
  form?: FormData;
  query?: Record<string, string | number | undefined | null>;
  /** Lets the request outlive the page (progress reports on unload). */
  keepalive?: boolean;
  signal?: AbortSignal;
}

export function buildURL(path: string, query?: RequestOptions['query']): string {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value === undefined || value === null || value === '') continue;
    params.set(key, String(value));
  }
  const text = params.toString();
  return text ? `${path}?${text}` : path;
}

async function errorMessage(res: Response): Promise<{ message: string; code: string }> {
  const fallback = { message: `La requête a échoué (${res.status}).`, code: '' };
  let body: unknown;
  try {
    body = await res.json();
  } catch {
    return fallback;
  }
  if (body && typeof body === 'object' && 'error' in body) {
    const err = (body as { error: unknown }).error;
    if (err && typeof err === 'object') {
      const { message, code } = err as { message?: unknown; code?: unknown };
      if (typeof message === 'string' && message !== '') {
        return { message, code: typeof code === 'string' ? code : '' };
      }
    }
  }
  return fallback;
}

// The first screen's reads, asked for as the script starts instead of after
// the first renders: the first request for the same address within a few
// seconds takes the answer.
const early = new Map<string, { at: number; answer: Promise<Response | null> }>();
const earlyLifetimeMs = 10_000;

/** Starts a GET of `path` now, for the first `request` that asks for it. */
export function requestEarly(path: string): void {
  if (early.has(path)) return;
  early.set(path, { at: Date.now(), answer: fetch(path, { credentials: 'same-origin' }).catch(() => null) });
}

async function takeEarly(url: string): Promise<Response | null> {
  const kept = early.get(url);
  if (!kept) return null;
  early.delete(url);
  if (Date.now() - kept.at > earlyLifetimeMs) return null;
  const res = await kept.answer;
  // Only a good answer is taken: a failure is asked again, so that it reads as
  // it always has, and a session made since the start is used.
  return res && res.ok ? res : null;
}

export async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const init: RequestInit = { method, credentials: 'same-origin', headers: {} };
  if (opts.json !== undefined) {
    init.body = JSON.stringify(opts.json);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  } else if (opts.form) {
    init.body = opts.form;
  }
  if (opts.keepalive) init.keepalive = true;
  if (opts.signal) init.signal = opts.signal;

  const url = buildURL(path, opts.query);
  let res = method === 'GET' && !opts.signal ? await takeEarly(url) : null;
  if (!res) {
    try {
      res = await fetch(url, init);
    } catch (err) {
      if (opts.signal?.aborted) throw err;
      throw new ApiError(0, unreachableMessage);
    }
  }
  if (!res.ok) {
    const { message, code } = await errorMessage(res);
    if (res.status === 401 && !path.includes('/auth/')) {
      window.dispatchEvent(new Event(sessionLostEvent));
    }
    throw new ApiError(res.status, message, code);
  }
  // 204, and 202 "accepted" answers, carry no body.
  if (res.status === 204 || res.status === 202) return undefined as T;
  return (await res.json()) as T;
}

/** The message to show for a failure: the server's, or the given fallback. */
export function messageOf(err: unknown, fallback: string): string {
  if (err instanceof ApiError && err.message) return err.message;
  return fallback;
}
