// Releases made in the test for the update flow: a signing key, a copy of the
// korvel binary stamped with that key (and another version), a .tar.gz
// holding it, and a loopback site publishing the signed manifest.
import { generateKeyPairSync, createHash, sign, type KeyObject } from 'node:crypto';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { gzipSync } from 'node:zlib';

export interface SigningKey {
  publicHex: string;
  sign(data: Buffer): string;
}

export function signingKey(): SigningKey {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const der = publicKey.export({ format: 'der', type: 'spki' });
  return {
    publicHex: der.subarray(der.length - 32).toString('hex'),
    sign: (data) => sign(null, data, privateKey as KeyObject).toString('base64'),
  };
}

/** Writes value after every copy of marker (the debug information may hold one too). */
function replaceAll(bytes: Buffer, marker: string, value: string, offset: number): void {
  let at = bytes.indexOf(marker);
  if (at < 0) throw new Error(`marker ${marker} not found`);
  for (; at >= 0; at = bytes.indexOf(marker, at + 1)) bytes.write(value, at + marker.length + offset, 'latin1');
}

/** The version built into the binary (behind its marker). */
export function builtVersion(binary: string): string {
  const bytes = readFileSync(binary);
  const marker = 'korvel-version:';
  const at = bytes.indexOf(marker);
  if (at < 0) throw new Error('no version marker in the binary');
  return bytes.subarray(at + marker.length, bytes.indexOf(0, at)).toString('latin1');
}

/** Copies binary to `to` with the release key set and, when given, another version of the same length. */
export function stampedCopy(binary: string, to: string, keyHex: string, version?: string): Buffer {
  const bytes = Buffer.from(readFileSync(binary));
  replaceAll(bytes, 'korvel-release-key:', keyHex, 0);
  if (version) {
    const current = builtVersion(binary);
    if (version.length !== current.length) throw new Error('the stamped version must keep the length');
    replaceAll(bytes, `korvel-version:${current}`, version, -current.length);
  }
  writeFileSync(to, bytes);
  chmodSync(to, 0o755);
  return bytes;
}

/** A gzip-compressed tar archive holding one regular file. */
export function tarGz(name: string, data: Buffer): Buffer {
  const h = Buffer.alloc(512);
  h.write(name, 0, 'latin1');
  h.write('0000755\0', 100, 'latin1');
  h.write('0000000\0', 108, 'latin1');
  h.write('0000000\0', 116, 'latin1');
  h.write(data.length.toString(8).padStart(11, '0') + '\0', 124, 'latin1');
  h.write('00000000000\0', 136, 'latin1');
  h.write('0', 156, 'latin1');
  h.write('ustar\u000000', 257, 'latin1');
  h.fill(' ', 148, 156);
  let sum = 0;
  for (const b of h) sum += b;
  h.write(sum.toString(8).padStart(6, '0') + '\0 ', 148, 'latin1');
  const pad = Buffer.alloc((512 - (data.length % 512)) % 512);
  return gzipSync(Buffer.concat([h, data, pad, Buffer.alloc(1024)]), { level: 1 });
}

export const sha256Hex = (b: Buffer) => createHash('sha256').update(b).digest('hex');

/** A loopback site answering GET path with the bytes given. */
export async function serveFiles(files: Map<string, Buffer>): Promise<{ baseURL: string; close(): Promise<void> }> {
  const server: Server = createServer((req, res) => {
    const body = files.get(req.url ?? '');
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Length': body.length }).end(body);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  const addr = server.address();
  const port = typeof addr === 'object' && addr ? addr.port : 0;
  return {
    baseURL: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((r) => server.close(() => r())),
  };
}
