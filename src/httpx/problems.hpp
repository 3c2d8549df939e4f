#pragma once
// Every way an API request can fail, in one table: the status, the error code
// and the French message the client gets, and for server faults the event
// the cause is logged under. Handlers name the problem; this answers it.
//
//   auto m = mangas_->GetByID(r.ctx, *id);
//   if (!m) return httpx::Fail(r, *log_, m.error(), Problem::MangaNotFound, Problem::MangaLoadFailed);
#include <cstdint>
#include <string_view>

#include "http/types.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::httpx {

enum class Problem : uint8_t {
  // Refused requests (4xx).
  InvalidID,
  InvalidMangaID,
  InvalidChapterID,
  InvalidBody,
  MissingProgressFields,
  MissingPosition,
  PageBeyondChapter,
  MissingRead,
  MissingBookmarkFields,
  ValueNotAllowed,
  MissingPairingCode,
  PathNotText,
  PathNotAbsolute,
  PathNotWritable,  // the system's reason follows the message
  ChapterMismatch,
  ProgressRefused,
  InvalidPairingToken,
  SessionExpired,
  MangaNotFound,
  ChapterNotFound,
  ChapterWithoutPages,
  ChapterNotInManga,
  PageNotFound,
  CoverNotFound,
  ProgressNotFound,
  ProviderNotFound,
  // Series editing.
  InvalidSource,
  MissingMetadataSource,
  MissingPageID,
  PageMismatch,
  RefreshMangaNotFound,
  BrowseUnsupported,
  MissingRemoteRef,
  CoverURLNotAllowed,
  BodyNotDecodable,
  SuwayomiSettingsInvalid,
  NoSourceToFollow,
  MissingRelayFields,
  RelayChapterNotFound,
  MissingEnabled,
  MissingChapterID,
  InvalidArchive,  // answered with the importer's own text (AnswerWith)
  MissingImportTitle,
  ImportFailed,  // answered with the importer's own text (AnswerWith)
  IntegrityAlreadyRunning,
  NoFileReceived,
  InvalidBackup,  // answered with the failed check's own message (AnswerWith)
  RestoreFailed,  // answered with the reason (AnswerWith)
  UpdateFailed,   // the updater logs and keeps the reason (status last_error)
  // Downloads and storage.
  MissingDownloadFields,
  MissingBatchFields,
  MissingMinFreeMB,
  InvalidThreshold,
  RemoteChapterNotFound,
  // Public alias.
  InvalidAlias,
  NoRemoteAddress,
  AliasTaken,
  AliasServiceOff,
  // Server faults (5xx): logged with their cause.
  LibraryLoadFailed,
  MangaLoadFailed,
  // Series editing.
  MetadataUnlockFailed,
  MetadataSaveFailed,
  SourceSaveFailed,
  MetadataRefreshSaveFailed,
  NoSources,
  CoverSaveFailed,
  FavoriteAddFailed,
  FavoriteRemoveFailed,
  ArchiveSaveFailed,
  CategoriesReadFailed,
  CategoriesUnavailable,
  CategoriesSaveFailed,
  CategoriesRereadFailed,
  MangaFolderUnresolved,
  MangaFilesDeleteFailed,
  MangaDeleteFailed,
  SettingsUnavailable,
  SortSaveFailed,
  ChaptersLoadFailed,
  ChapterLoadFailed,
  PagesLoadFailed,
  PageLoadFailed,
  FavoritesLoadFailed,
  FavoriteReadFailed,
  ProgressReadFailed,
  ProgressSaveFailed,
  LaterProgressClearFailed,
  PositionRereadFailed,
  MarkReadFailed,
  MarkUnreadFailed,
  HistoryReadFailed,
  ChapterFolderUnresolved,
  ChapterFilesDeleteFailed,
  ChapterDeleteFailed,
  BookmarksReadFailed,
  BookmarkSaveFailed,
  BookmarkDeleteFailed,
  ReaderDefaultsSaveFailed,
  ReaderSettingsReadFailed,
  ReaderSettingsSaveFailed,
  LibrarySettingsReadFailed,
  LibrarySettingsSaveFailed,
  BrowseFailed,
  OpenFolderFailed,
  ScanFailed,
  DevicesListFailed,
  DeviceRevokeFailed,
  PairingCodeFailed,
  PairingStateFailed,
  SourceOrderReadFailed,
  SourceOrderSaveFailed,
  HiddenSourcesReadFailed,
  HiddenSourcesSaveFailed,
  SuwayomiSettingsReadFailed,
  SuwayomiSettingsSaveFailed,
  FollowsReadFailed,
  PendingCountFailed,
  FollowSaveFailed,
  FollowRemoveFailed,
  FollowSeenFailed,
  RelaySaveFailed,
  RelayInitFailed,
  ReadaheadReadFailed,
  ReadaheadSaveFailed,
  LibraryWalkFailed,
  // Downloads and storage.
  DownloadsLoadFailed,
  DownloadEnqueueFailed,
  DownloadsCheckFailed,
  DownloadHistoryClearFailed,
  DownloadRetryFailed,
  DownloadCancelFailed,
  ThresholdSaveFailed,
  AliasReadFailed,
  AliasSecretFailed,
  AliasSaveFailed,
  // Another server failed us (502): logged at warn level, it is not our fault.
  SourceBrowseFailed,
  RemoteMangaFailed,
  RemoteChaptersFailed,
  CoverUpstreamUnavailable,
  CoverUpstreamError,
  ExtensionsListFailed,
  ExtensionInstallFailed,    // the cause follows the message
  ExtensionUninstallFailed,  // the cause follows the message
  RelaySourceFailed,
  AliasServiceUnavailable,  // logged by the handler, with the alias
  Count_,
};

struct ProblemInfo {
  Problem problem;
  int status;
  std::string_view code;
  std::string_view message;
  std::string_view event;  // log event of a server fault; empty for refusals
};

const ProblemInfo& Describe(Problem p);

// The answer for p, with detail (when given) after its message.
http::Response Answer(Problem p, std::string_view detail = {});
// p's status and code with message in place of p's own, which stays the
// fallback for an empty message (rows whose callers have a message of their own).
http::Response AnswerWith(Problem p, std::string_view message);

// The answer for p after an operation failed with cause. A server fault is
// logged once: its event, the cause's message chain, method and path — at
// error level, or at debug when the request's client has gone away (its
// context ended), which is no fault of ours.
http::Response Fail(const http::Request& r, util::Logger& log, const Error& cause, Problem p);
// Same, with the cause's message after p's (for rows whose message ends with ": ").
http::Response FailShowingCause(const http::Request& r, util::Logger& log, const Error& cause, Problem p);
// Same, answering notFound when the cause is a NotFound error.
http::Response Fail(const http::Request& r, util::Logger& log, const Error& cause, Problem notFound, Problem otherwise);

}  // namespace korvel::httpx
