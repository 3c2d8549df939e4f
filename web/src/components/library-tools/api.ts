// Library tools: importing CBZ/ZIP archives (uploaded, or dropped into the
// library folder) and checking the library's files against its index.
import { ApiError, request, sessionLostEvent, unreachableMessage } from '../../api';

export type ImportLayout = 'single' | 'chapters' | 'ambiguous';

export interface ImportPreview {
  id: string;
  title_guess: string;
  layout: ImportLayout;
  chapters: { name: string; pages: number }[];
  total_pages: number;
}

export interface FolderImportReport {
  archives_found: number;
  imported_archives: number;
  chapters_added: number;
  already_imported: number;
  ambiguous?: string[];
  failed?: { path: string; reason: string }[];
}

export type IssueKind = 'chapter_missing' | 'pages_missing' | 'unreadable';

export interface IntegrityIssue {
  manga_id: number;
  manga_title: string;
  chapter_id?: number;
  chapter_key?: string;
  kind: IssueKind;
  detail: string;
  can_redownload: boolean;
}

export interface IntegrityReport {
  started_at: string;
  finished_at: string;
  chapters_checked: number;
  pages_checked: number;
  issues: IntegrityIssue[] | null;
  /** Set when the check could not look at the library at all. */
  error?: string;
}

export interface IntegrityState {
  running: boolean;
  report: IntegrityReport | null;
}

const v1 = '/api/v1';

export const importApi = {
  confirm: (id: string, title: string, flatten: boolean) =>
    request<{ chapters: number }>('POST', `${v1}/import/${id}/confirm`, { json: { title, flatten } }),
  cancel: (id: string) => request<{ ok: boolean }>('DELETE', `${v1}/import/${id}`),
  scanFolder: () => request<FolderImportReport>('POST', `${v1}/import/scan-library`),
  integrity: () => request<IntegrityState>('GET', `${v1}/integrity`),
  startIntegrity: () => request<{ started: boolean }>('POST', `${v1}/integrity/check`),
};

export const uploadRoute = `${v1}/import`;

/**
 * Sends one archive to the server and resolves with its preview. Goes
 * through XMLHttpRequest rather than fetch: only it reports the upload's
 * progress, which a large archive over Wi-Fi needs.
 */
export function uploadArchive(
  file: File,
  onProgress: (sent: number, total: number) => void,
  signal?: AbortSignal,
): Promise<ImportPreview> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', uploadRoute);
    xhr.withCredentials = true;
    xhr.responseType = 'text';
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onerror = () => reject(new ApiError(0, unreachableMessage));
    xhr.onabort = () => reject(new DOMException('Envoi annulé', 'AbortError'));
    xhr.onload = () => {
      let body: unknown = null;
      try {
        body = JSON.parse(xhr.responseText);
      } catch {
        body = null;
      }
      if (xhr.status >= 200 && xhr.status < 300 && body) {
        resolve(body as ImportPreview);
        return;
      }
      if (xhr.status === 401) window.dispatchEvent(new Event(sessionLostEvent));
      const err = (body as { error?: { message?: string; code?: string } } | null)?.error;
      reject(new ApiError(xhr.status, err?.message || `L’envoi a échoué (${xhr.status}).`, err?.code ?? ''));
    };
    signal?.addEventListener('abort', () => xhr.abort());
    const form = new FormData();
    form.append('archive', file, file.name);
    xhr.send(form);
  });
}
