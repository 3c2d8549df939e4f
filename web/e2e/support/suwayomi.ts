// The stand-in Suwayomi program (built beside korvel) on a free loopback
// port, filled from a scenario, and a korvel started against it.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { korvelBinary } from './server';

export interface FakeSuwayomi {
  url: string;
  stop(): Promise<void>;
}

/** The fake's scenario, as its program reads it. */
export interface Scenario {
  version?: string;
  /** Titles per catalogue page. */
  page_size?: number;
  sources?: { id: string; name: string; lang: string; content_warning?: string }[];
  mangas?: {
    source: string;
    id: number;
    title: string;
    author?: string;
    status?: string;
    thumbnail_url?: string;
    description?: string;
    genre?: string[];
  }[];
  chapters?: Record<string, { id: number; name: string; number?: number }[]>;
  /** Page addresses per chapter id, served from `files`. */
  pages?: Record<string, string[]>;
  files?: { path: string; png?: [number, number, number, number, number] }[];
  behaviours?: Record<string, { delay_ms?: number; errors?: string[]; status?: number }>;
  extensions?: {
    pkg_name: string;
    name: string;
    lang: string;
    installed?: boolean;
    content_warning?: string;
    sources?: { id: string; name: string; lang: string; content_warning?: string }[];
  }[];
}

export function fakeSuwayomiBinary(): string {
  return process.env.KORVEL_FAKE_SUWAYOMI || join(dirname(korvelBinary()), 'tests/fake_suwayomi/fake_suwayomi');
}

export async function startFakeSuwayomi(scenario: Scenario): Promise<FakeSuwayomi> {
  const binary = fakeSuwayomiBinary();
  if (!existsSync(binary)) {
    throw new Error(
      `fake Suwayomi not found at ${binary} (build the fake_suwayomi target or set KORVEL_FAKE_SUWAYOMI)`,
    );
  }
  const dir = mkdtempSync(join(tmpdir(), 'korvel-e2e-suwayomi-'));
  const scenarioFile = join(dir, 'scenario.json');
  const portFile = join(dir, 'port');
  const logFile = join(dir, 'fake.log');
  writeFileSync(scenarioFile, JSON.stringify(scenario));
  const out = openSync(logFile, 'a');
  const child = spawn(binary, ['--scenario', scenarioFile, '--port-file', portFile], { stdio: ['ignore', out, out] });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise<void>((r) => child.once('exit', () => r()));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + 10_000;
  for (;;) {
    const port = existsSync(portFile) ? readFileSync(portFile, 'utf8').trim() : '';
    if (port) return { url: `http://127.0.0.1:${port}`, stop };
    if (child.exitCode !== null || Date.now() > deadline) {
      const log = existsSync(logFile) ? readFileSync(logFile, 'utf8') : '';
      await stop();
      throw new Error(`fake Suwayomi did not start:\n${log}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Korvel's environment for a Suwayomi it connects to but never starts itself. */
export function suwayomiEnv(fake: FakeSuwayomi): Record<string, string> {
  return { KORVEL_SUWAYOMI_URL: fake.url, KORVEL_SUWAYOMI_MANAGED: '0' };
}

/** Waits until the server lists these providers (its Suwayomi sources are registered). */
export async function waitForProviders(api: APIRequestContext, baseURL: string, ids: string[], timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const res = await api.get(`${baseURL}/api/v1/sources`);
    if (res.ok()) {
      const { providers } = (await res.json()) as { providers: { id: string }[] };
      if (ids.every((id) => providers.some((p) => p.id === id))) return;
    }
    if (Date.now() > deadline) throw new Error(`providers ${ids.join(', ')} not registered in time (${res.status()})`);
    await new Promise((r) => setTimeout(r, 150));
  }
}
