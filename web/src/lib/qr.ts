// QR code of a link as an SVG document (dark modules on white), one module of
// quiet zone as the pairing screen asks.
import { encode } from 'uqr';

export function qrMatrix(text: string): boolean[][] {
  return encode(text, { ecc: 'M', border: 1 }).data;
}

export function qrSvg(text: string, pixels: number): string {
  const m = qrMatrix(text);
  const n = m.length;
  let path = '';
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      if (m[y][x]) path += `M${x} ${y}h1v1h-1z`;
    }
  }
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${pixels}" height="${pixels}" viewBox="0 0 ${n} ${n}" shape-rendering="crispEdges">` +
    `<rect width="${n}" height="${n}" fill="#fff"/><path fill="#000" d="${path}"/></svg>`
  );
}

export function qrDataURL(text: string, pixels: number): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(qrSvg(text, pixels))}`;
}
