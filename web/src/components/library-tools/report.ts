// Pure helpers of the library tools: what an archive looks like, upload
// progress, and the reports put into words.
import type { FolderImportReport, ImportLayout, IntegrityIssue } from './api';

/** Whether a picked or dropped file is an archive the importer takes. */
export function isArchiveName(name: string): boolean {
  return /\.(cbz|zip)$/i.test(name);
}

export function layoutLabel(layout: ImportLayout): string {
  switch (layout) {
    case 'single':
      return 'Un seul chapitre (images à la racine de l’archive)';
    case 'chapters':
      return 'Un chapitre par dossier de l’archive';
    case 'ambiguous':
      return 'Structure ambiguë : des images à la racine et dans des dossiers';
  }
}

/** Whole percent of an upload, 0 to 100. */
export function percent(sent: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.max(0, Math.min(100, Math.floor((sent * 100) / total)));
}

/** "12,3 Mo" or "850 Ko". */
export function byteSize(n: number): string {
  if (n >= 1024 * 1024 * 1024) return `${(n / 1024 ** 3).toLocaleString('fr-FR', { maximumFractionDigits: 1 })} Go`;
  if (n >= 1024 * 1024) return `${(n / 1024 ** 2).toLocaleString('fr-FR', { maximumFractionDigits: 1 })} Mo`;
  return `${Math.max(1, Math.round(n / 1024))} Ko`;
}

function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** The summary lines of an import of the library folder's archives. */
export function folderReportLines(r: FolderImportReport): string[] {
  if (r.archives_found === 0) return ['Aucune archive .cbz ou .zip trouvée dans le dossier de la bibliothèque.'];
  const lines = [plural(r.archives_found, 'archive trouvée', 'archives trouvées') + '.'];
  if (r.imported_archives > 0)
    lines.push(
      `${plural(r.imported_archives, 'archive importée', 'archives importées')} : ${plural(
        r.chapters_added,
        'chapitre ajouté',
        'chapitres ajoutés',
      )}.`,
    );
  if (r.already_imported > 0)
    lines.push(`${plural(r.already_imported, 'archive déjà importée', 'archives déjà importées')}.`);
  return lines;
}

export interface SeriesIssues {
  mangaId: number;
  title: string;
  canRedownload: boolean;
  issues: IntegrityIssue[];
}

/** Issues grouped by series, in the report's order. */
export function groupIssues(issues: IntegrityIssue[] | null): SeriesIssues[] {
  const groups: SeriesIssues[] = [];
  const byId = new Map<number, SeriesIssues>();
  for (const i of issues ?? []) {
    let g = byId.get(i.manga_id);
    if (!g) {
      g = { mangaId: i.manga_id, title: i.manga_title, canRedownload: i.can_redownload, issues: [] };
      byId.set(i.manga_id, g);
      groups.push(g);
    }
    g.issues.push(i);
  }
  return groups;
}

/** "Chapitre 12 — 3 pages manquantes sur le disque". */
export function issueLabel(i: IntegrityIssue): string {
  const chapter = i.chapter_key ? `Chapitre ${i.chapter_key}` : 'Chapitre';
  return `${chapter} — ${i.detail}`;
}

/** The line under the check's title once a report exists. */
export function integritySummary(chapters: number, pages: number, issues: number): string {
  const checked = `${plural(chapters, 'chapitre vérifié', 'chapitres vérifiés')}, ${plural(pages, 'page', 'pages')}`;
  if (issues === 0) return `${checked} : aucun problème trouvé.`;
  return `${checked} : ${plural(issues, 'problème trouvé', 'problèmes trouvés')}.`;
}
