import { describe, expect, it } from 'vitest';
import { qrMatrix, qrSvg } from './qr';

describe('qr', () => {
  it('draws finder patterns inside a one-module quiet zone', () => {
    const m = qrMatrix('http://192.168.1.20:8787/pair?t=abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG');
    const n = m.length;
    // Version size (17 + 4v) plus two border modules.
    expect((n - 2 - 17) % 4).toBe(0);
    for (let i = 0; i < n; i++) {
      expect(m[0][i]).toBe(false);
      expect(m[i][0]).toBe(false);
      expect(m[n - 1][i]).toBe(false);
    }
    // Top-left finder: dark 7×7 ring starting at (1,1), light ring inside, dark 3×3 core.
    for (let i = 0; i < 7; i++) {
      expect(m[1][1 + i]).toBe(true);
      expect(m[7][1 + i]).toBe(true);
    }
    expect(m[2][2]).toBe(false);
    expect(m[4][4]).toBe(true);
  });

  it('makes an SVG of the requested width that carries only coordinates', () => {
    const svg = qrSvg('"><script>alert(1)</script>', 256);
    expect(svg).toMatch(/^<svg [^>]*width="256" height="256"/);
    expect(svg).not.toContain('script');
  });
});
