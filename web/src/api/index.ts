// One function per API endpoint the web reader calls, all through `request`.
// Only routes the server serves: routes.test.ts holds the list.
import { request } from './client';
import type {
  Bookmark,
  ChapterPages,
  Device,
  FollowList,
  PendingTotals,
  RelayAnswer,
  HistoryEntry,
  MangaDetail,
  MangaList,
  Onboarding,
  PairingCode,
  PairingStatus,
  Progress,
  ProgressWrite,
  ReaderSettings,
} from './types';

export { ApiError, messageOf, request, sessionLostEvent, unreachableMessage } from './client';
export type * from './types';

const v1 = '/api/v1';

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

  // Background read of the shell.
  onboarding: () => request<Onboarding>('GET', `${v1}/onboarding`),
};

export const eventsURL = `${v1}/events`;
