/*
 * Carries the server's endpoint objects as one plain value, with no behaviour of its own. The
 * types are only forward-declared, so code that passes the record around does not have to compile
 * the handlers' headers. Ownership is shared: a copy of the record points at the same objects and
 * keeps them alive.
 */
#pragma once
// The Handlers record: one field per endpoint area, filled by runServer and
// read by NewRouter. A null field means the area is not served (its routes
// are absent and fall through like any unknown path).
#include <memory>

namespace korvel::auth {
// These two live in the auth namespace and are the types of Session and PairingRateLimiter.
class Manager;
class RateLimiter;
}  // namespace korvel::auth

namespace korvel::handlers {
// A shared_ptr can be held and copied while its type is incomplete, but code that creates a
// handler or calls into it must include that handler's own header. A new area needs a declaration
// here as well as a field below.
class AuthHandler;
class DeviceHandler;
class MangaHandler;
class CoverHandler;
class OnboardingHandler;
class BookmarkHandler;
class LibraryHandler;
class ChapterHandler;
class ProgressHandler;
class ReaderSettingsHandler;
class EventsHandler;
class StatsHandler;
class StorageHandler;
class DownloadHandler;
class SearchHandler;
class DiscoverHandler;
class BrowseHandler;
class RemoteHandler;
class RemoteCoverHandler;
class SourceStateHandler;
class SuwayomiHandler;
class FollowHandler;
class RelayHandler;
class ReadaheadHandler;
class ImportHandler;
class IntegrityHandler;
class BackupHandler;
class RestoreHandler;
class DiagnosticHandler;
class UpdateHandler;
class RemoteAccessHandler;
class AliasHandler;
}  // namespace korvel::handlers

namespace korvel::api {

// Every pointer starts out null, so whoever fills the record sets just the areas it has, and a
// reader must test a field before using it. The fields are independent of each other; their order
// matters only to positional initialisation.
struct Handlers {
  std::shared_ptr<handlers::AuthHandler> Auth;
  std::shared_ptr<handlers::DeviceHandler> Device;
  std::shared_ptr<auth::Manager> Session;
  std::shared_ptr<handlers::MangaHandler> Manga;
  std::shared_ptr<handlers::CoverHandler> Cover;
  std::shared_ptr<handlers::OnboardingHandler> Onboarding;
  std::shared_ptr<handlers::StorageHandler> Storage;
  std::shared_ptr<handlers::BookmarkHandler> Bookmark;
  std::shared_ptr<handlers::LibraryHandler> Library;
  std::shared_ptr<handlers::ChapterHandler> Chapter;
  std::shared_ptr<handlers::ProgressHandler> Progress;
  std::shared_ptr<handlers::ReaderSettingsHandler> ReaderSettings;
  std::shared_ptr<handlers::DownloadHandler> Download;
  std::shared_ptr<handlers::EventsHandler> Events;
  std::shared_ptr<handlers::StatsHandler> Stats;
  std::shared_ptr<handlers::SearchHandler> Search;
  std::shared_ptr<handlers::DiscoverHandler> Discover;
  std::shared_ptr<handlers::BrowseHandler> Browse;
  std::shared_ptr<handlers::RemoteHandler> Remote;
  std::shared_ptr<handlers::RemoteCoverHandler> RemoteCover;
  std::shared_ptr<handlers::SourceStateHandler> SourceState;
  std::shared_ptr<handlers::SuwayomiHandler> Suwayomi;
  std::shared_ptr<handlers::FollowHandler> Follow;
  std::shared_ptr<handlers::RelayHandler> Relay;
  std::shared_ptr<handlers::ReadaheadHandler> Readahead;
  std::shared_ptr<handlers::BackupHandler> Backup;
  std::shared_ptr<handlers::RestoreHandler> Restore;
  std::shared_ptr<handlers::DiagnosticHandler> Diagnostic;
  std::shared_ptr<handlers::UpdateHandler> Update;
  std::shared_ptr<handlers::RemoteAccessHandler> RemoteAccess;
  std::shared_ptr<handlers::AliasHandler> Alias;
  std::shared_ptr<auth::RateLimiter> PairingRateLimiter;
  std::shared_ptr<handlers::ImportHandler> Import;
  std::shared_ptr<handlers::IntegrityHandler> Integrity;
};

}  // namespace korvel::api
