// The library location endpoints: where the library folder is, changing it,
// the server's folder picker and file manager, and the rescan.
import { request } from '../../api';

export interface LibraryFolder {
  /** The folder the server resolves from the setting (or its environment). */
  path: string;
  /** No folder was chosen: the default one in the data folder is used. */
  is_default: boolean;
}

export interface RescanResult {
  mangas_scanned: number;
  chapters_scanned: number;
  warnings: string[] | null;
}

const base = '/api/v1/library';

export const libraryApi = {
  folder: () => request<LibraryFolder>('GET', `${base}/settings`),
  /** An empty path goes back to the default folder. */
  setFolder: (path: string) => request<LibraryFolder>('PUT', `${base}/settings`, { json: { path } }),
  /** Shows the folder picker on the server's screen; '' when the owner cancelled. */
  browse: () => request<{ path: string }>('POST', `${base}/browse-folder`),
  open: () => request<void>('POST', `${base}/open-folder`),
  rescan: () => request<RescanResult>('POST', `${base}/rescan`),
};
