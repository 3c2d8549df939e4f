// What the benchmarks that drive the web reader in headless Chromium share:
// the korvel binary from the command line, a real server on a free port of
// 127.0.0.1, the browser started with one set of flags, and a paired context.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, openSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer as netServer } from "node:net";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(join(root, "web/package.json"));
const { chromium } = require("@playwright/test");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const median = (xs) =>
  [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** The korvel binary named on the command line (or build/korvel); exits when it is missing. */
export function korvelBinary() {
  const binary = resolve(process.argv[2] || join(root, "build/korvel"));
  if (!existsSync(binary)) {
    console.error(`korvel binary not found at ${binary}`);
    process.exit(1);
  }
  return binary;
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = netServer();
    s.once("error", rej);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

/** A korvel server on 127.0.0.1 serving `libraryDir`, ready (it answers /healthz). */
export async function startKorvel(binary, libraryDir, dataDir) {
  const port = await freePort();
  mkdirSync(dataDir, { recursive: true });
  const log = openSync(join(dataDir, "server.log"), "a");
  const child = spawn(binary, ["serve"], {
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: dataDir,
      LOCALAPPDATA: dataDir,
      KORVEL_DATA_DIR: dataDir,
      KORVEL_PORT: String(port),
      KORVEL_LIBRARY_DIR: libraryDir,
      KORVEL_HOST: "127.0.0.1",
      // No source server: nothing but the library under measure.
      KORVEL_SUWAYOMI_MANAGED: "0",
      KORVEL_SUWAYOMI_URL: "http://127.0.0.1:1",
    },
    stdio: ["ignore", log, log],
  });
  const baseURL = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30_000;
  for (;;) {
    if (child.exitCode !== null)
      throw new Error(
        `korvel exited: ${readFileSync(join(dataDir, "server.log"), "utf8")}`,
      );
    try {
      if ((await fetch(`${baseURL}/healthz`)).ok) break;
    } catch {
      /* not listening yet */
    }
    if (Date.now() > deadline) throw new Error("korvel did not start");
    await sleep(100);
  }
  return {
    baseURL,
    stop: async () => {
      if (child.exitCode !== null) return;
      const done = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      const t = setTimeout(() => child.kill("SIGKILL"), 15_000);
      await done;
      clearTimeout(t);
    },
  };
}

const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: chromiumArgs,
    headless: true,
  });
}

/** A browser context of `options` on `baseURL` holding a paired session. */
export async function pairedContext(browser, baseURL, options = {}) {
  const ctx = await browser.newContext({ ...options, baseURL });
  const status = await (
    await ctx.request.get("/api/v1/auth/pairing-status")
  ).json();
  const paired = await ctx.request.post("/api/v1/auth/pair", {
    data: { token: status.token, device_name: "banc" },
  });
  if (!paired.ok()) throw new Error(`pairing failed: ${paired.status()}`);
  return ctx;
}

/** The library's series once the scan has listed at least `count` of them. */
export async function listedSeries(ctx, count, timeoutMs = 600_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const res = await ctx.request.get("/api/v1/mangas");
    if (res.ok()) {
      const { mangas } = await res.json();
      if (mangas.length >= count) return mangas;
    }
    if (Date.now() > deadline)
      throw new Error(`the library never listed ${count} series`);
    await sleep(250);
  }
}
