// Starts the real korvel binary on a free loopback port with its own data
// folder, and stops it.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, openSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export interface KorvelServer {
  baseURL: string;
  port: number;
  dataDir: string;
  libraryDir: string;
  logFile: string;
  stop(): Promise<void>;
}

export interface StartOptions {
  libraryDir: string;
  /** Bind host (KORVEL_HOST); the browser always connects through 127.0.0.1. */
  host?: string;
  env?: Record<string, string>;
  /** Another executable than the build's korvel (a stamped copy). */
  binary?: string;
}

export function korvelBinary(): string {
  // Default: ../build/korvel relative to web/.
  const here = dirname(fileURLToPath(import.meta.url));
  return resolve(process.env.KORVEL_BINARY || join(here, '../../../build/korvel'));
}

export async function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const addr = srv.address();
      const port = typeof addr === 'object' && addr ? addr.port : 0;
      srv.close(() => res(port));
    });
  });
}

async function waitHealthy(baseURL: string, child: ChildProcess, logFile: string, timeoutMs = 30_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      throw new Error(`korvel exited with ${child.exitCode} before answering:\n${readFileSync(logFile, 'utf8')}`);
    }
    try {
      const res = await fetch(`${baseURL}/healthz`, { signal: AbortSignal.timeout(1000) });
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`korvel did not answer /healthz within ${timeoutMs} ms:\n${readFileSync(logFile, 'utf8')}`);
}

export async function startKorvel(opts: StartOptions): Promise<KorvelServer> {
  const binary = opts.binary ?? korvelBinary();
  if (!existsSync(binary)) throw new Error(`korvel binary not found at ${binary} (set KORVEL_BINARY)`);
  const dataDir = mkdtempSync(join(tmpdir(), 'korvel-e2e-data-'));
  const port = await freePort();
  const logFile = join(dataDir, 'server.log');
  const out = openSync(logFile, 'a');
  const child = spawn(binary, ['serve'], {
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: dataDir,
      LOCALAPPDATA: dataDir,
      KORVEL_DATA_DIR: dataDir,
      KORVEL_PORT: String(port),
      KORVEL_LIBRARY_DIR: opts.libraryDir,
      KORVEL_HOST: opts.host ?? '127.0.0.1',
      ...opts.env,
    },
    stdio: ['ignore', out, out],
  });
  const baseURL = `http://127.0.0.1:${port}`;
  try {
    await waitHealthy(baseURL, child, logFile);
  } catch (err) {
    child.kill('SIGKILL');
    throw err;
  }
  return {
    baseURL,
    port,
    dataDir,
    libraryDir: opts.libraryDir,
    logFile,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise<void>((r) => child.once('exit', () => r()));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 15_000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
