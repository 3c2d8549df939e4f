// The fixture library every browser test reads: a few series with real image
// files, one whose name must be shown as text, one with stacked tall pages.
import { execFileSync } from 'node:child_process';
import { mkdirSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makePNG, type RGB } from './png';

export interface FixtureChapter {
  folder: string;
  pages: number;
  /** Page size in pixels (default 600 × 900). */
  width?: number;
  height?: number;
}

export interface FixtureSeries {
  folder: string;
  chapters: FixtureChapter[];
  /** An explicit cover.png beside the chapters. */
  cover?: boolean;
  /** Write the pages as JPEG (through the vips command) instead of PNG. */
  jpeg?: boolean;
}

export const xssTitle = `<img src=x onerror="window.__xss=1"> & "Compagnie" l'Été`;

export const fixtureSeries: FixtureSeries[] = [
  {
    folder: 'Les Voyageurs du Ciel',
    cover: true,
    chapters: [
      { folder: 'Chapitre 1', pages: 4 },
      { folder: 'Chapitre 2', pages: 3 },
      { folder: 'Chapitre 10', pages: 3 },
      { folder: 'Extra', pages: 2 },
    ],
  },
  {
    folder: 'Brume Marine',
    jpeg: true,
    chapters: [
      { folder: 'Chapitre 1', pages: 3 },
      { folder: 'Chapitre 2', pages: 3 },
      { folder: 'Chapitre 3', pages: 5 },
    ],
  },
  {
    folder: xssTitle,
    chapters: [
      { folder: 'Chapitre 1', pages: 2 },
      { folder: 'Chapitre 2', pages: 2 },
    ],
  },
  {
    folder: 'Tour Infinie',
    chapters: [
      { folder: 'Chapitre 1', pages: 3, width: 1000, height: 4600 },
      { folder: 'Chapitre 2', pages: 2, width: 1000, height: 4600 },
    ],
  },
];

const palette: RGB[] = [
  [222, 120, 110],
  [110, 170, 222],
  [140, 200, 130],
  [230, 200, 110],
  [180, 140, 220],
  [120, 210, 200],
];

/** Writes the fixture library under `root` (which must not exist yet or be empty). */
export function writeFixtureLibrary(root: string, series: FixtureSeries[] = fixtureSeries): void {
  mkdirSync(root, { recursive: true });
  series.forEach((s, si) => {
    const dir = join(root, s.folder);
    mkdirSync(dir, { recursive: true });
    if (s.cover) writeFileSync(join(dir, 'cover.png'), makePNG(400, 600, [30, 30, 60], [240, 200, 60], 80));
    s.chapters.forEach((c, ci) => {
      const cdir = join(dir, c.folder);
      mkdirSync(cdir, { recursive: true });
      for (let p = 1; p <= c.pages; p++) {
        const bg = palette[(si + ci + p) % palette.length];
        const band = palette[(si + ci + p + 3) % palette.length];
        const png = makePNG(c.width ?? 600, c.height ?? 900, bg, band, (c.height ?? 900) > 2000 ? 1520 : 0);
        const name = String(p).padStart(3, '0');
        if (s.jpeg) {
          const tmp = join(cdir, `${name}.tmp.png`);
          writeFileSync(tmp, png);
          execFileSync('vips', ['copy', tmp, join(cdir, `${name}.jpg[Q=85]`)]);
          unlinkSync(tmp);
        } else {
          writeFileSync(join(cdir, `${name}.png`), png);
        }
      }
    });
  });
}
