// Shapes of the API answers the web reader reads.

export interface Device {
  id: number;
  name: string;
  created_at: string;
  last_seen_at: string;
}

export interface PairingStatus {
  paired: boolean;
  local?: boolean;
  token?: string;
  expires_in_seconds?: number;
  public_base_url?: string;
  remote_reachable?: boolean;
}

/** State of remote access, as GET /remote-access/status reports it. */
export interface RemoteAccessStatus {
  ready: boolean;
  state: 'not_installed' | 'not_logged_in' | 'no_serve' | 'ready';
  installed: boolean;
  version?: string;
  logged_in: boolean;
  dns_name?: string;
  public_url?: string;
  can_launch_app: boolean;
}

/** The public alias, as GET and PUT /remote/alias answer it. */
export interface RemoteAlias {
  alias: string;
  /** The short link; present whenever an alias is set. */
  url?: string;
  /** Whether this server's address can get an alias now. */
  eligible: boolean;
}

export interface PairingCode {
  token: string;
  code: string;
  expires_at: string;
  base_url: string;
}

export interface ProgressSummary {
  chapter_id: number;
  page_index: number;
  scroll_ratio?: number;
  completed: boolean;
  chapter_key?: string;
  device_name?: string;
}

export interface MangaSource {
  provider_id: string;
  name: string;
  language?: string;
}

export interface SourceRef {
  provider_id: string;
  remote_manga_id: string;
}

export interface MangaListItem {
  id: number;
  slug: string;
  title: string;
  author: string;
  status: string;
  cover_url?: string;
  favorite: boolean;
  updated_at: string;
  progress?: ProgressSummary;
  is_completed: boolean;
  source?: MangaSource;
  unread_count?: number;
  pending_chapters?: number;
  archived?: boolean;
  categories?: string[];
  folder_title?: string;
  metadata_locked?: string[];
}

/** Library sorts the server accepts. */
export type LibrarySort = 'title' | 'recent' | 'last_read' | 'unread';

export interface CategoryCount {
  name: string;
  count: number;
}

/** A hand edit of a series; a key left out leaves its field alone. */
export interface MetadataEdit {
  title?: string;
  author?: string;
  artist?: string;
  status?: string;
  description?: string;
  genres?: string[];
  unlock?: string[];
  source?: string;
}

export interface MetadataUpdate {
  updated: boolean;
  reason?: 'no_match' | 'no_metadata';
  source_recorded?: boolean;
}

export interface MangaList {
  mangas: MangaListItem[];
  sort: string;
}

export interface ChapterItem {
  id: number;
  chapter_key: string;
  chapter_number?: number;
  title?: string;
  page_count: number;
  read: boolean;
  page_index?: number;
  started?: boolean;
}

export interface MangaDetail extends MangaListItem {
  description?: string;
  artist?: string;
  genres?: string[];
  chapter_count: number;
  volume_count?: number;
  latest_chapter_at?: string;
  added_at?: string;
  chapters: ChapterItem[];
  source_ref?: SourceRef;
  followed: boolean;
}

export interface PageItem {
  id: number;
  index: number;
  url: string;
  width?: number;
  height?: number;
}

export interface ChapterPages {
  chapter_id: number;
  page_count: number;
  pages: PageItem[];
  series_page_aspect: number;
}

export interface Progress {
  manga_id: number;
  chapter_id: number;
  page_index: number;
  scroll_ratio: number;
  completed: boolean;
  reader_session_id: string;
  client_sequence: number;
  updated_at: string;
  device_name: string;
  applied?: boolean;
}

export interface ProgressWrite {
  manga_id: number;
  chapter_id: number;
  page_index: number;
  scroll_ratio: number;
  completed: boolean;
  reader_session_id: string;
  client_sequence: number;
}

export interface HistoryEntry {
  manga_id: number;
  manga_title: string;
  cover_url?: string;
  chapter_id: number;
  chapter_key: string;
  page_index: number;
  scroll_ratio: number;
  completed: boolean;
  updated_at: string;
}

export interface Bookmark {
  id: number;
  manga_id: number;
  chapter_id: number;
  chapter_key?: string;
  real_page: number;
  real_total: number;
  created_at: string;
}

export type ReadingMode = 'rtl' | 'ltr' | 'vertical';
export type FitMode = 'width' | 'height' | 'original' | 'zoom';
export type Background = 'black' | 'gray' | 'white';
export type ColorFilter = 'none' | 'sepia' | 'warm';
export type HudReveal = 'tap' | 'double-tap';

export interface ReaderSettings {
  reading_mode: ReadingMode;
  double_page: boolean;
  fit_mode: FitMode;
  zoom_level: number;
  page_spacing: number;
  preload_count: number;
  invert_tap_zones: boolean;
  auto_mark_read: boolean;
  auto_next_chapter: boolean;
  background: Background;
  brightness: number;
  contrast: number;
  color_filter: ColorFilter;
  hud_auto_hide: boolean;
  hud_reveal: HudReveal;
  reading_width: number;
  swipe_only: boolean;
  double_page_offset: boolean;
}

export interface Onboarding {
  show_guide: boolean;
}

export interface RestoreStatus {
  restored: boolean;
  mangas?: number;
  integrity_ok?: boolean;
  error?: string;
}

export interface UpdateStatus {
  current_version?: string;
  channel?: string;
  latest_version?: string;
  update_available?: boolean;
  notes?: string;
  checking?: boolean;
  installing?: boolean;
  last_error?: string;
  /** Update checks are off on this installation; last_error says why. */
  disabled?: boolean;
}

// Follows: new chapters of followed series.
export interface Follow {
  manga_id: number;
  title: string;
  provider_id: string;
  pending_count: number;
  latest_chapter?: string;
  last_checked_at?: string;
  last_error?: string;
}

export interface PendingTotals {
  pending_series: number;
  pending_chapters: number;
}

export interface FollowList extends PendingTotals {
  follows: Follow[];
}

export interface RelayAnswer {
  ok: boolean;
  provider_id: string;
  seen_baseline: number;
  total_chapters: number;
}

// Sources: search, catalogues, remote series, Suwayomi.

export interface RemoteManga {
  provider_id: string;
  remote_id: string;
  title: string;
  description?: string;
  author?: string;
  status: string;
  /** Already proxied by the server when it points at Suwayomi. */
  cover_url?: string;
  genres?: string[];
}

/** One provider's block of a search or popular listing. */
export interface SearchResult {
  provider_id: string;
  provider_name: string;
  provider_language?: string;
  error?: string;
  mangas: RemoteManga[];
  asleep?: boolean;
  asleep_reason?: string;
  retry_at?: string;
}

export interface PopularResponse {
  results: SearchResult[];
  adult_filter_active: boolean;
}

export type Listing = 'popular' | 'latest';

export interface BrowseResponse {
  provider_id: string;
  provider_name: string;
  provider_language?: string;
  listing: Listing;
  page: number;
  has_next_page: boolean;
  mangas: RemoteManga[];
  supports_latest: boolean;
}

export interface RemoteChapter {
  remote_id: string;
  name: string;
  chapter_number?: number;
}

export interface RemoteMangaDetail {
  provider_id: string;
  manga: RemoteManga;
  chapters: RemoteChapter[];
}

export interface Provider {
  id: string;
  name: string;
  language?: string;
}

export type SourceStateName =
  'hidden' | 'language_filtered' | 'adult_filtered' | 'asleep' | 'active' | 'not_registered';

export interface SourceState {
  provider_id: string;
  name: string;
  language?: string;
  state: SourceStateName | string;
  explanation: string;
  action?: string;
  retry_at?: string;
}

export interface SuwayomiStatus {
  reachable: boolean;
  managed: boolean;
  version?: string;
  installed: boolean;
  provisioning: boolean;
}

export interface SuwayomiSettings {
  show_adult_content: boolean;
  enabled_languages: string[];
}

export interface Extension {
  pkg_name: string;
  name: string;
  lang: string;
  version_name: string;
  icon_url: string;
  is_nsfw: boolean;
  is_installed: boolean;
  is_obsolete: boolean;
  has_update: boolean;
}

export interface ExtensionList {
  extensions: Extension[];
  available_languages: string[];
}

/** What an uploaded backup holds, before the owner confirms the restore. */
export interface RestoreInspection {
  id: string;
  mangas: number;
  chapters: number;
  progress: number;
  /** Newest migration recorded in the backup, and the newest this server knows. */
  schema_version: string;
  current_version: string;
}

/** The one-time report after a restore; `{ restored: false }` alone when there is none. */
export interface RestoreStatus {
  restored: boolean;
  integrity_ok?: boolean;
  mangas?: number;
  error?: string;
}

// Downloads and the storage guard.

export type DownloadStatus = 'queued' | 'running' | 'completed' | 'failed' | 'cancelled';

export interface DownloadJob {
  id: number;
  provider_id: string;
  manga_title: string;
  /** The library series, once the chapter is indexed. */
  manga_id?: number;
  chapter_name: string;
  status: DownloadStatus | string;
  progress_current: number;
  progress_total: number;
  attempts: number;
  error_message?: string;
  created_at: string;
  updated_at: string;
}

export interface BatchAnswer {
  queued: number;
  skipped: number;
  /** Present when queuing stopped early. */
  failed?: number;
}

export interface StorageStatus {
  free_bytes: number;
  min_free_mb: number;
  blocked: boolean;
}
