// One function per API endpoint the web reader calls, all through `request`.
// Only routes the server serves: routes.test.ts holds the list.
import { request, requestEarly } from './client';
import type {
  BatchAnswer,
  Bookmark,
  BrowseResponse,
  CategoryCount,
  LibrarySort,
  MetadataEdit,
  MetadataUpdate,
  ChapterPages,
  Device,
  DownloadJob,
  FollowList,
  PendingTotals,
  RelayAnswer,
  ExtensionList,
  HistoryEntry,
  Listing,
  MangaDetail,
  MangaList,
  Onboarding,
  PairingCode,
  PairingStatus,
  PopularResponse,
  Progress,
  ProgressWrite,
  Provider,
  ReaderSettings,
  RemoteAccessStatus,
  RemoteAlias,
  RemoteMangaDetail,
  SearchResult,
  SourceState,
  StorageStatus,
  SuwayomiSettings,
  SuwayomiStatus,
  RestoreInspection,
  RestoreStatus,
  UpdateStatus,
} from './types';

export { ApiError, messageOf, request, sessionLostEvent, unreachableMessage } from './client';
export type * from './types';

const v1 = '/api/v1';

/** A path segment taken from outside (provider ids, package names). */
const seg = (text: string | number) => encodeURIComponent(String(text));

// Pairing, sessions and devices.
export const api = {
  pair: (token: string, deviceName: string) =>
    request<{ device: Device }>('POST', `${v1}/auth/pair`, { json: { token, device_name: deviceName } }),
  pairingStatus: () => request<PairingStatus>('GET', `${v1}/auth/pairing-status`),
  authState: () => request<{ authenticated: boolean }>('GET', `${v1}/auth/state`),
  logout: () => request<void>('POST', `${v1}/auth/logout`),
  me: () => request<{ device: Device }>('GET', `${v1}/auth/me`),
  pairingCode: () => request<PairingCode>('POST', `${v1}/auth/pairing-code`),
  devices: () => request<{ devices: Device[] }>('GET', `${v1}/devices`),
  revokeDevice: (id: number) => request<void>('DELETE', `${v1}/devices/${id}`),

  // Library.
  mangas: (params: { q?: string; filter?: 'archived' | ''; category?: string } = {}) =>
    request<MangaList>('GET', `${v1}/mangas`, { query: params }),
  manga: (id: number) => request<MangaDetail>('GET', `${v1}/mangas/${id}`),
  setLibrarySort: (sort: LibrarySort) =>
    request<{ sort: LibrarySort }>('PUT', `${v1}/library/sort`, { json: { sort } }),
  categories: () => request<{ categories: CategoryCount[] }>('GET', `${v1}/categories`),

  // Series editing.
  setMetadata: (mangaId: number, body: MetadataEdit) =>
    request<{ ok: boolean }>('PUT', `${v1}/mangas/${mangaId}/metadata`, { json: body }),
  metadataFromSource: (mangaId: number, providerId: string, remoteMangaId: string) =>
    request<MetadataUpdate>('POST', `${v1}/mangas/${mangaId}/metadata/from-source`, {
      json: { provider_id: providerId, remote_manga_id: remoteMangaId },
    }),
  refreshMetadata: (mangaId: number) => request<MetadataUpdate>('POST', `${v1}/mangas/${mangaId}/refresh-metadata`),
  setCover: (mangaId: number, pageId: number) =>
    request<{ ok: boolean }>('PUT', `${v1}/mangas/${mangaId}/cover`, { json: { page_id: pageId } }),
  favorite: (mangaId: number) => request<void>('POST', `${v1}/mangas/${mangaId}/favorite`),
  unfavorite: (mangaId: number) => request<void>('DELETE', `${v1}/mangas/${mangaId}/favorite`),
  archive: (mangaId: number) => request<void>('POST', `${v1}/mangas/${mangaId}/archive`),
  unarchive: (mangaId: number) => request<void>('DELETE', `${v1}/mangas/${mangaId}/archive`),
  setCategories: (mangaId: number, categories: string[]) =>
    request<{ categories: string[] | null }>('PUT', `${v1}/mangas/${mangaId}/categories`, { json: { categories } }),
  deleteManga: (mangaId: number) => request<void>('DELETE', `${v1}/mangas/${mangaId}`),

  // Chapters and pages.
  chapterPages: (chapterId: number) => request<ChapterPages>('GET', `${v1}/chapters/${chapterId}/pages`),
  deleteChapter: (chapterId: number) => request<void>('DELETE', `${v1}/chapters/${chapterId}`),

  // Progress, history, bookmarks.
  history: () => request<{ entries: HistoryEntry[] }>('GET', `${v1}/history`),
  progress: (mangaId: number) => request<Progress>('GET', `${v1}/progress/${mangaId}`),
  saveProgress: (body: ProgressWrite) => request<Progress>('POST', `${v1}/progress`, { json: body, keepalive: true }),
  setPosition: (mangaId: number, chapterId: number, page: number) =>
    request<Progress>('POST', `${v1}/mangas/${mangaId}/progress/position`, { json: { chapter_id: chapterId, page } }),
  setChapterRead: (chapterId: number, read: boolean) =>
    request<{ read: boolean }>('POST', `${v1}/chapters/${chapterId}/read`, { json: { read } }),
  bookmarks: (mangaId: number) => request<{ bookmarks: Bookmark[] }>('GET', `${v1}/mangas/${mangaId}/bookmarks`),
  createBookmark: (body: { manga_id: number; chapter_id: number; real_page: number; real_total: number }) =>
    request<Bookmark>('POST', `${v1}/bookmarks`, { json: body }),
  deleteBookmark: (id: number) => request<{ ok: boolean }>('DELETE', `${v1}/bookmarks/${id}`),

  // Reader settings.
  readerDefaults: () => request<ReaderSettings>('GET', `${v1}/reader-settings/defaults`),
  setReaderDefaults: (s: ReaderSettings) =>
    request<ReaderSettings>('PUT', `${v1}/reader-settings/defaults`, { json: s }),
  readerSettings: (mangaId: number) => request<ReaderSettings>('GET', `${v1}/mangas/${mangaId}/reader-settings`),
  setReaderSettings: (mangaId: number, s: ReaderSettings) =>
    request<ReaderSettings>('PUT', `${v1}/mangas/${mangaId}/reader-settings`, { json: s }),

  // Follows, relay and readahead.
  follows: () => request<FollowList>('GET', `${v1}/follows`),
  follow: (mangaId: number) => request<void>('POST', `${v1}/mangas/${mangaId}/follow`),
  unfollow: (mangaId: number) => request<void>('DELETE', `${v1}/mangas/${mangaId}/follow`),
  markFollowSeen: (mangaId: number) => request<void>('POST', `${v1}/follows/${mangaId}/seen`),
  markAllFollowsSeen: () => request<void>('POST', `${v1}/follows/seen`),
  checkFollows: () => request<PendingTotals>('POST', `${v1}/follows/check`),
  relay: (mangaId: number, body: { provider_id: string; remote_manga_id: string; resume_chapter_id: string }) =>
    request<RelayAnswer>('POST', `${v1}/mangas/${mangaId}/relay`, { json: body }),
  readahead: () => request<{ enabled: boolean }>('GET', `${v1}/readahead`),
  setReadahead: (enabled: boolean) => request<{ enabled: boolean }>('PUT', `${v1}/readahead`, { json: { enabled } }),
  triggerReadahead: (mangaId: number, chapterId: number) =>
    request<{ queued: number }>('POST', `${v1}/mangas/${mangaId}/readahead`, { json: { chapter_id: chapterId } }),
  // Sources: search, catalogues, remote series.
  /** Every source at once, or only `providerId` (its block alone; none for an unknown source). */
  search: (q: string, providerId?: string, signal?: AbortSignal) =>
    request<{ results: SearchResult[] }>('GET', `${v1}/search`, { query: { q, provider_id: providerId }, signal }),
  sources: () => request<{ providers: Provider[] }>('GET', `${v1}/sources`),
  wakeSource: (id: string) => request<void>('POST', `${v1}/sources/${seg(id)}/wake`),
  browseSource: (id: string, listing: Listing = 'popular', page = 0) =>
    request<BrowseResponse>('GET', `${v1}/sources/${seg(id)}/browse`, { query: { listing, page } }),
  sourceOrder: () => request<{ order: string[] }>('GET', `${v1}/sources/order`),
  setSourceOrder: (order: string[]) => request<void>('PUT', `${v1}/sources/order`, { json: { order } }),
  hiddenSources: () => request<{ hidden: string[] }>('GET', `${v1}/sources/hidden`),
  setHiddenSources: (hidden: string[]) => request<void>('PUT', `${v1}/sources/hidden`, { json: { hidden } }),
  sourceStates: () => request<{ sources: SourceState[] }>('GET', `${v1}/sources/state`),
  popular: () => request<PopularResponse>('GET', `${v1}/discover/popular`),
  remoteManga: (providerId: string, remoteMangaId: string) =>
    request<RemoteMangaDetail>('GET', `${v1}/remote/manga`, {
      query: { provider_id: providerId, remote_manga_id: remoteMangaId },
    }),

  // Downloads and the storage guard.
  downloads: () => request<{ downloads: DownloadJob[] }>('GET', `${v1}/downloads`),
  download: (providerId: string, remoteMangaId: string, remoteChapterId: string) =>
    request<DownloadJob>('POST', `${v1}/downloads`, {
      json: { provider_id: providerId, remote_manga_id: remoteMangaId, remote_chapter_id: remoteChapterId },
    }),
  /** The chapters listed; an empty list would queue the whole series, so callers never send one. */
  downloadBatch: (providerId: string, remoteMangaId: string, remoteChapterIds: string[]) =>
    request<BatchAnswer>('POST', `${v1}/downloads/batch`, {
      json: { provider_id: providerId, remote_manga_id: remoteMangaId, remote_chapter_ids: remoteChapterIds },
    }),
  retryDownload: (id: number) => request<void>('POST', `${v1}/downloads/${id}/retry`),
  cancelDownload: (id: number) => request<void>('POST', `${v1}/downloads/${id}/cancel`),
  clearDownloadHistory: () => request<{ removed: number }>('DELETE', `${v1}/downloads/history`),
  storage: () => request<StorageStatus>('GET', `${v1}/storage`),
  setStorageMinimum: (minFreeMB: number) =>
    request<StorageStatus>('PUT', `${v1}/storage`, { json: { min_free_mb: minFreeMB } }),

  // Suwayomi: status, extensions, adult content and languages.
  suwayomiStatus: () => request<SuwayomiStatus>('GET', `${v1}/suwayomi/status`),
  extensions: () => request<ExtensionList>('GET', `${v1}/suwayomi/extensions`),
  installExtension: (pkgName: string) => request<void>('POST', `${v1}/suwayomi/extensions/${seg(pkgName)}/install`),
  uninstallExtension: (pkgName: string) => request<void>('POST', `${v1}/suwayomi/extensions/${seg(pkgName)}/uninstall`),
  suwayomiSettings: () => request<SuwayomiSettings>('GET', `${v1}/suwayomi/settings`),
  setSuwayomiSettings: (patch: Partial<SuwayomiSettings>) =>
    request<SuwayomiSettings>('PUT', `${v1}/suwayomi/settings`, { json: patch }),

  // Background read of the shell.
  onboarding: () => request<Onboarding>('GET', `${v1}/onboarding`),

  // Backup, restore, diagnostic report.
  uploadBackup: (file: Blob) => {
    const form = new FormData();
    form.append('backup', file);
    return request<RestoreInspection>('POST', `${v1}/restore`, { form });
  },
  confirmRestore: (id: string) => request<{ restarting: boolean }>('POST', `${v1}/restore/${id}/confirm`),
  cancelRestore: (id: string) => request<{ ok: boolean }>('DELETE', `${v1}/restore/${id}`),
  restoreStatus: () => request<RestoreStatus>('GET', `${v1}/restore/status`),
  diagnostic: () => request<{ content: string }>('GET', `${v1}/diagnostic`),

  // Self-update: the version watch and the settings' update panel.
  updateStatus: () => request<UpdateStatus>('GET', `${v1}/update/status`),
  checkUpdate: () => request<UpdateStatus>('POST', `${v1}/update/check`),
  installUpdate: () => request<void>('POST', `${v1}/update/install`),
  // Remote access: Tailscale's state and the address other devices use.
  remoteAccessStatus: () => request<RemoteAccessStatus>('GET', `${v1}/remote-access/status`),
  launchTailscale: () => request<void>('POST', `${v1}/remote-access/launch`),
  // The public alias: a short link to the tailnet address.
  remoteAlias: () => request<RemoteAlias>('GET', `${v1}/remote/alias`),
  setRemoteAlias: (alias: string) => request<RemoteAlias>('PUT', `${v1}/remote/alias`, { json: { alias } }),
};

/**
 * The first screen's reads, started as the script runs rather than after the
 * first renders ask for them one by one: the session check, and the library
 * list when the page opens on the library.
 */
export function startFirstReads(onLibrary: boolean): void {
  requestEarly(`${v1}/auth/state`);
  if (onLibrary) requestEarly(`${v1}/mangas`);
}

export const eventsURL = `${v1}/events`;
/** A fresh backup of the database, as a file download. */
export const backupURL = `${v1}/backup`;
