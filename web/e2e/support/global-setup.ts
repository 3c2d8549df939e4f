// One shared server for the whole run: a generated fixture library, a fresh
// data folder, a free port, and a first paired device whose session the
// tests use to invite their own browser contexts.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pairFirstDevice, waitForLibrary } from './api';
import { fixtureSeries, writeFixtureLibrary } from './library';
import { startKorvel } from './server';

export default async function globalSetup() {
  const work = mkdtempSync(join(tmpdir(), 'korvel-e2e-'));
  const libraryDir = join(work, 'library');
  writeFixtureLibrary(libraryDir);
  const server = await startKorvel({ libraryDir });
  try {
    const admin = await pairFirstDevice(server.baseURL);
    await waitForLibrary(admin, fixtureSeries.length);
    const statePath = join(work, 'admin-state.json');
    writeFileSync(statePath, JSON.stringify(await admin.storageState()));
    await admin.dispose();
    process.env.KORVEL_E2E_BASE_URL = server.baseURL;
    process.env.KORVEL_E2E_LIBRARY = libraryDir;
    process.env.KORVEL_E2E_ADMIN_STATE = statePath;
    process.env.KORVEL_E2E_SERVER_LOG = server.logFile;
  } catch (err) {
    await server.stop();
    rmSync(work, { recursive: true, force: true });
    throw err;
  }
  return async () => {
    await server.stop();
    rmSync(work, { recursive: true, force: true });
  };
}
