#include "app/run_server.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "api/handlers.hpp"
#include "api/handlers/alias_handler.hpp"
#include "api/handlers/auth_handler.hpp"
#include "api/handlers/remote_access_handler.hpp"
#include "api/handlers/backup_handler.hpp"
#include "api/handlers/diagnostic_handler.hpp"
#include "api/handlers/bookmark_handler.hpp"
#include "api/handlers/chapter_handler.hpp"
#include "api/handlers/cover_handler.hpp"
#include "api/handlers/device_handler.hpp"
#include "api/handlers/download_handler.hpp"
#include "api/handlers/events_handler.hpp"
#include "api/handlers/import_handler.hpp"
#include "api/handlers/integrity_handler.hpp"
#include "api/handlers/library_handler.hpp"
#include "api/handlers/manga_handler.hpp"
#include "api/handlers/onboarding_handler.hpp"
#include "api/handlers/progress_handler.hpp"
#include "api/handlers/follow_handler.hpp"
#include "api/handlers/readahead_handler.hpp"
#include "api/handlers/reader_settings_handler.hpp"
#include "api/handlers/remote_cover_handler.hpp"
#include "api/handlers/source_handlers.hpp"
#include "api/handlers/suwayomi_handler.hpp"
#include "app/connect_suwayomi.hpp"
#include "follow/checker.hpp"
#include "httpclient/client.hpp"
#include "api/handlers/stats_handler.hpp"
#include "api/handlers/storage_handler.hpp"
#include "api/handlers/update_handler.hpp"
#include "app/remote_access.hpp"
#include "app/router.hpp"
#include "app/task_group.hpp"
#include "auth/manager.hpp"
#include "auth/pairing_prompt.hpp"
#include "auth/rate_limiter.hpp"
#include "catalogue/series_catalogue.hpp"
#include "catalogue/series_editor.hpp"
#include "cbzimport/importer.hpp"
#include "integrity/checker.hpp"
#include "pageaspect/sampler.hpp"
#include "config/config.hpp"
#include "diagnostic/redact.hpp"
#include "database/database.hpp"
#include "downloader/client.hpp"
#include "downloader/manager.hpp"
#include "downloader/pipeline.hpp"
#include "downloader/storage_guard.hpp"
#include "http/server.hpp"
#include "httpx/json.hpp"
#include "repository/bookmark_repository.hpp"
#include "repository/category_repository.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/common.hpp"
#include "repository/device_repository.hpp"
#include "repository/download_job_repository.hpp"
#include "repository/favorite_repository.hpp"
#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "repository/page_file_repository.hpp"
#include "repository/pairing_token_repository.hpp"
#include "repository/progress_repository.hpp"
#include "repository/reader_settings_repository.hpp"
#include "repository/session_repository.hpp"
#include "repository/settings_repository.hpp"
#include "repository/stats_repository.hpp"
#include "restore/manager.hpp"
#include "scanner/scanner.hpp"
#include "scanner/startup_scan.hpp"
#include "source/aggregator.hpp"
#include "source/breaker_settings.hpp"
#include "source/local_provider.hpp"
#include "source/mock_provider.hpp"
#include "source/registry.hpp"
#include "sse/hub.hpp"
#include "storage/data_dir_lock.hpp"
#include "storage/storage.hpp"
#include "thumb/cache.hpp"
#include "update/updater.hpp"
#include "version/version.hpp"

namespace korvel::app {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kShutdownLimit = 10s;
constexpr auto kSuwayomiStopLimit = 5s;
// Pairing attempts per minute over every client together.
constexpr int kPairingAttemptsPerMinute = 120;
// How long background tasks get to return after the application context is
// cancelled, before the database is closed under them anyway.
constexpr auto kTaskJoinLimit = 5s;

Error fsError(const std::error_code& ec) { return Error{ErrorKind::Other, ec.message()}; }

// The storage guard's minimum of free space, read at each use; its default
// when the setting is absent or unreadable.
uint64_t minFreeBytes(const std::shared_ptr<repository::SettingsRepository>& settings) {
  uint64_t mb = 2048;
  if (auto v = settings->GetString(util::Context(), repository::settings::kStorageMinFreeMB,
                                   repository::settings::kStorageMinFreeMBDefault)) {
    try {
      const long long n = std::stoll(*v);
      if (n >= 0) mb = uint64_t(n);
    } catch (...) {
    }
  }
  return mb << 20;
}

// Removes what an earlier run left in a staging folder of the data directory.
void emptyDir(const std::string& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

// The listener's single result, or the application context ending, whichever
// comes first. Capacity one: the listener never blocks on it.
class ServeOutcome {
 public:
  void Put(Result<void> r) {
    {
      std::lock_guard l(mu_);
      if (!result_) result_ = std::move(r);
    }
    cv_.notify_all();
  }
  void Wake() {
    // Taking the lock orders this with a waiter that has just found the
    // context live and is about to block, so the wake-up cannot be lost.
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  }
  // nullopt when ctx ended first.
  std::optional<Result<void>> Wait(const util::Context& ctx) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return result_.has_value() || ctx.Done(); });
    if (result_) return std::move(result_);
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<void>> result_;
};

}  // namespace

namespace {

// glibc's allocator, tuned for a small resident server: two arenas instead
// of eight per core (each keeps its own free memory), and fixed mmap and
// trim thresholds: by default the mmap threshold climbs after each large
// free, so the next large buffers (an answer, a scan batch) land in the heap
// and stay there after they are freed.
void tuneAllocator() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

// Memory freed by a scan, a list or a burst of requests is handed back to
// the system once it is no longer in use, instead of staying resident.
constexpr auto kIdleTrimEvery = std::chrono::seconds(20);
constexpr size_t kIdleTrimFree = 2 << 20;

void trimIdleMemory() {
  if (mallinfo2().fordblks >= kIdleTrimFree) malloc_trim(0);
}

}  // namespace

Result<void> runServer(util::Context ctx, std::shared_ptr<util::Logger> log, bool showPrettyQR, UpdaterHook onUpdater,
                       AuthHook onAuth) {
  if (!log) log = util::Logger::Discard();
  tuneAllocator();

  // Everything below that outlives this call's early returns is released in
  // this order on the way out: cancel the application context, give every
  // background task a bounded time to return, and only then close the
  // database, so no task ever runs a statement on a closed handle.
  util::Context appCtx = ctx.WithCancel();
  // Held until everything below is released, the database closed included.
  std::optional<storage::DataDirLock> dataDirLock;
  // Every concurrent task starts through tasks.Go("name", fn): fn returns once
  // appCtx is cancelled and holds what it uses by shared_ptr.
  TaskGroup tasks;
  std::shared_ptr<database::Db> db;
  struct Release {
    util::Context& appCtx;
    TaskGroup& tasks;
    std::shared_ptr<database::Db>& db;
    std::shared_ptr<util::Logger>& log;
    ~Release() {
      appCtx.Cancel();
      if (auto left = tasks.Wait(kTaskJoinLimit); !left.empty()) {
        std::string names;
        for (const auto& n : left) names += (names.empty() ? "" : ",") + n;
        log->Warn("background_tasks_still_running", {{"detail", names}});
      }
      if (db) db->Close();
    }
  } release{appCtx, tasks, db, log};

  // 1. Bind address.
  const std::string host = config::ServerHost();
  const std::string port = config::ServerPort();
  if (host == "0.0.0.0")
    log->Warn("server_bound_to_all_interfaces",
              {{"detail", "reachable from any device on your network, not just this machine"}});

  // 2. Data directory.
  auto dataDirR = config::DefaultDataDir();
  if (!dataDirR) return Wrap(dataDirR.error(), "resolve data dir");
  const std::string dataDir = *dataDirR;
  if (std::error_code ec; fs::create_directories(dataDir, ec), ec)
    return Wrap(fsError(ec), "create data dir {}", dataDir);
  // Before anything in it is touched: one server per data folder.
  auto locked = storage::DataDirLock::Acquire(dataDir);
  if (!locked) return locked.error();
  dataDirLock.emplace(std::move(*locked));

  // 3. Database: open, snapshot when migrations are pending, migrate.
  const std::string dbPath = (fs::path(dataDir) / "korvel.db").string();
  auto opened = database::Open(dbPath);
  if (!opened) return Wrap(opened.error(), "open database {}", dbPath);
  db = *opened;

  if (auto snap = database::BackupBeforeMigrate(db, dataDir); !snap)
    log->Warn("pre_migration_backup_failed", {{"error", snap.error().message}});
  else if (!snap->empty())
    log->Info("pre_migration_backup_written", {{"path", *snap}});

  if (auto r = database::Migrate(db); !r) return Wrap(r.error(), "migrate database");
  log->Info("database_migrated", {{"path", dbPath}});
  // Every repository's statements compile now: an SQL mistake stops here.
  if (auto r = repository::PrepareStatements(*db); !r) return Wrap(r.error(), "prepare statements");

  // 4. The restore manager; it reports what a restore prepared by the previous run left.
  std::shared_ptr<restore::Manager> restorer;
  {
    restore::ManagerOptions ro;
    ro.data_dir = dataDir;
    ro.db_path = dbPath;
    ro.live_db = db;
    auto versions = database::MigrationVersions();
    ro.known_versions = std::set<std::string>(versions.begin(), versions.end());
    ro.cancel_self = [appCtx]() mutable { appCtx.Cancel(); };
    ro.log = log;
    restorer = std::make_shared<restore::Manager>(std::move(ro));
    restorer->VerifyAfterRestart(*db);
  }

  // 5. Library directory and its storage.
  auto settings = std::make_shared<repository::SettingsRepository>(db);
  auto storedLibraryDir = settings->GetString(appCtx, repository::settings::kLibraryDir, "");
  if (!storedLibraryDir) return Wrap(storedLibraryDir.error(), "read library dir setting");
  const std::string libraryDir = config::LibraryDir(dataDir, *storedLibraryDir);
  if (std::error_code ec; fs::create_directories(libraryDir, ec), ec)
    return Wrap(fsError(ec), "create library dir {}", libraryDir);
  auto storageR = storage::Storage::New(libraryDir);
  if (!storageR) return Wrap(storageR.error(), "init library storage {}", libraryDir);
  auto libraryStorage = std::make_shared<storage::Storage>(std::move(*storageR));
  // Uploads waiting for a confirmation are forgotten with the process that
  // held them, and half-extracted imports stopped with it: their files go.
  const std::string importTmp = (fs::path(dataDir) / "import-tmp").string();
  cbzimport::RemoveLeftovers(importTmp, libraryDir);
  emptyDir((fs::path(dataDir) / "restore-staging").string());

  // 6. Thumbnail cache.
  auto thumbs = std::make_shared<thumb::Cache>((fs::path(dataDir) / "thumbnails").string(), 600, 900);
  // 7. Repositories, auth manager, reader settings, library scanner.
  repository::DeviceRepository devices(db);
  repository::SessionRepository sessions(db);
  repository::PairingRepository pairingTokens(db);
  auto mangas = std::make_shared<repository::MangaRepository>(db);
  auto chapters = std::make_shared<repository::ChapterRepository>(db);
  auto progress = std::make_shared<repository::ProgressRepository>(db);
  auto follows = std::make_shared<repository::FollowRepository>(db);
  auto favorites = std::make_shared<repository::FavoriteRepository>(db);
  auto categories = std::make_shared<repository::CategoryRepository>(db);
  auto readerSettings = std::make_shared<repository::MangaReaderSettingsRepository>(db, settings);
  auto libraryScanner = std::make_shared<scanner::Scanner>(libraryDir, mangas, chapters, log);
  auto authManager = std::make_shared<auth::Manager>(sessions, devices, pairingTokens);
  // Writes the visits the session check notes; its last write runs after the
  // application context ends and before the database closes.
  tasks.Go("visit_recorder", [appCtx, visits = authManager->Visits(), log] { visits->Run(appCtx, *log); });
  // 8. Active devices, remote access, public base URL, alias refresh, pairing print-out.
  auto activeDevices = devices.CountActive(appCtx);
  if (!activeDevices) return Wrap(activeDevices.error(), "count active devices");
  // Decided once: Tailscale Serve, else the quick tunnel, else the LAN or loopback address.
  auto remoteAccess = settings->GetString(appCtx, repository::settings::kRemoteAccess,
                                          repository::settings::kRemoteAccessDefault);
  auto publicAccess = resolvePublicBaseURL(appCtx, appCtx, *log, host, port, !remoteAccess || *remoteAccess != "off");
  const std::string publicBaseURL = publicAccess.url;
  // The short link follows the address: the stored alias is claimed again for it.
  std::shared_ptr<korvel::handlers::AliasHandler> alias;
  {
    korvel::handlers::AliasOptions ao;
    ao.service_url = config::AliasServiceURL();
    ao.allow_loopback_http = config::AliasAllowLoopbackHTTP();  // a test setting only
    ao.tailnet_suffix = std::string(diagnostic::kTailnetSuffix);
    alias = std::make_shared<korvel::handlers::AliasHandler>(settings, log, publicBaseURL, std::move(ao));
  }
  tasks.Go("alias_refresh", [appCtx, alias] { alias->Refresh(appCtx); });
  auth::printPairingCodeIfNeeded(appCtx, *authManager, *log, *activeDevices, publicBaseURL, showPrettyQR);
  // 9. Source registry, mock source, Suwayomi connection, breaker and aggregator.
  auto registry = source::NewRegistry();
  registry->Register(std::make_shared<source::LocalProvider>(mangas, chapters));
  std::unique_ptr<source::MockImageServer> mockImages;  // serves until runServer returns
  if (const char* mock = std::getenv("KORVEL_ENABLE_MOCK_SOURCE"); mock && *mock) {
    auto started = source::EnableMockSource(*registry, log);
    if (!started) return started.error();
    mockImages = std::move(*started);
  }
  // 19. Suwayomi: the first connection waits at most 10 seconds, the rest goes on in the background.
  auto http = std::make_shared<httpclient::Client>();
  auto suwayomi = connectSuwayomi(appCtx, log, registry, settings, dataDir, http, tasks);
  // 20. The breaker remembers failing sources across restarts; the source endpoints use both.
  auto breaker = std::make_shared<source::Breaker>();
  auto aggregator = std::make_shared<source::Aggregator>(registry, breaker);
  source::RestoreBreaker(appCtx, settings, breaker, log);
  // 10. Updater; then the onUpdater and onAuth hooks.
  std::shared_ptr<update::Updater> updater;
  {
    update::UpdaterOptions uo;
    uo.manifest_url = config::UpdateManifestURL();
    uo.data_dir = dataDir;
    uo.log = log;
    uo.cancel_self = [appCtx]() mutable { appCtx.Cancel(); };
    uo.current_version = std::string(version::Version);
    uo.channel = std::string(version::Channel);
    uo.public_key = update::ReleaseKey();
    // A test setting only: loopback http:// manifests and archives.
    const char* loopback = std::getenv("KORVEL_UPDATE_ALLOW_LOOPBACK_HTTP");
    uo.allow_loopback_http = loopback && std::string_view(loopback) == "1";
    updater = std::make_shared<update::Updater>(std::move(uo));
  }
  tasks.Go("update_checks", [appCtx, updater] { updater->RunBackgroundChecks(appCtx, std::chrono::hours(6)); });
  if (onUpdater) onUpdater(updater);
  if (onAuth) onAuth(authManager);
  // 11. Event hub, download manager and storage guard, source back-fill.
  auto hub = std::make_shared<sse::Hub>();
  auto downloadJobs = std::make_shared<repository::DownloadJobRepository>(db);
  // Pages go through the server's one HTTP client, 30 seconds per request.
  auto pageClient = std::make_shared<downloader::Client>(http);
  auto storageGuard = std::make_shared<downloader::StorageGuard>(libraryDir, settings, log);
  downloader::ManagerDeps downloadDeps;
  downloadDeps.jobs = downloadJobs;
  downloadDeps.registry = registry;
  downloadDeps.pipeline = std::make_shared<downloader::Pipeline>(pageClient, libraryStorage->Root);
  downloadDeps.scanner = libraryScanner;
  downloadDeps.log = log;
  downloadDeps.broadcast = [hub](const std::string& event) { hub->Broadcast(event); };
  downloadDeps.mangas = mangas;
  downloadDeps.reader_settings = readerSettings;
  downloadDeps.follows = follows;
  downloadDeps.guard = storageGuard;
  auto downloads = std::make_shared<downloader::Manager>(std::move(downloadDeps));
  if (auto r = downloads->Start(appCtx, 2); !r) return Wrap(r.error(), "start download manager");
  // Joined with the other tasks: its workers end with the application context.
  tasks.Go("download_workers", [appCtx, downloads] {
    appCtx.Wait();
    downloads->Join();
  });
  tasks.Go("manga_source_backfill", [appCtx, log, mangas, downloadJobs, follows, registry] {
    backfillMangaSources(appCtx, log, mangas, downloadJobs, follows, registry);
  });
  // 12. Follow checker, page-aspect sampler, start time, bookmarks, pairing rate limiter.
  auto followChecker = std::make_shared<follow::Checker>(follows, registry, log);
  auto bookmarks = std::make_shared<repository::BookmarkRepository>(db);
  // 10 per address in 5 minutes, and 120 a minute whoever asks (far too few to
  // guess a code or token, enough for a household pairing its devices at once).
  auto pairingLimiter = std::make_shared<auth::RateLimiter>(10, std::chrono::minutes(5), util::Clock::System(),
                                                            kPairingAttemptsPerMinute);
  auto sampler = std::make_shared<pageaspect::Sampler>(mangas, chapters, libraryStorage, log);
  cbzimport::Limits importLimits;
  importLimits.min_free_bytes = [settings] { return minFreeBytes(settings); };
  auto importer = std::make_shared<cbzimport::Importer>(importTmp, libraryDir, importLimits);
  auto checker = std::make_shared<integrity::Checker>(libraryDir, mangas, chapters, follows);

  const auto startedAt = std::chrono::system_clock::now();

  // 13. The Handlers record and the router.
  api::Handlers handlers;
  handlers.Auth = std::make_shared<korvel::handlers::AuthHandler>(authManager, devices, publicBaseURL, log);
  handlers.RemoteAccess = std::make_shared<korvel::handlers::RemoteAccessHandler>(publicBaseURL);
  handlers.Alias = alias;
  handlers.Device = std::make_shared<korvel::handlers::DeviceHandler>(authManager, devices, log);
  handlers.Session = authManager;
  auto seriesCatalogue = std::make_shared<catalogue::SeriesCatalogue>(
      mangas, chapters, favorites, progress, downloadJobs, categories, settings, follows, registry);
  auto pageFiles = std::make_shared<repository::PageFileRepository>(db);
  auto seriesEditor = std::make_shared<catalogue::SeriesEditor>(mangas, chapters, pageFiles, favorites, categories,
                                                                settings, downloadJobs, registry, aggregator,
                                                                libraryStorage, log);
  handlers.Manga = std::make_shared<korvel::handlers::MangaHandler>(seriesCatalogue, log, seriesEditor);
  handlers.Chapter =
      std::make_shared<korvel::handlers::ChapterHandler>(chapters, mangas, pageFiles, libraryStorage, log);
  handlers.Cover = std::make_shared<korvel::handlers::CoverHandler>(mangas, libraryStorage, thumbs, log);
  handlers.Bookmark = std::make_shared<korvel::handlers::BookmarkHandler>(bookmarks, chapters, log);
  handlers.Progress = std::make_shared<korvel::handlers::ProgressHandler>(progress, chapters, log);
  handlers.ReaderSettings = std::make_shared<korvel::handlers::ReaderSettingsHandler>(readerSettings, log);
  const std::string upstream = suwayomi->Client().BaseURL();
  handlers.Search = std::make_shared<korvel::handlers::SearchHandler>(aggregator, suwayomi, upstream, log);
  handlers.Discover = std::make_shared<korvel::handlers::DiscoverHandler>(aggregator, suwayomi, upstream);
  handlers.Browse = std::make_shared<korvel::handlers::BrowseHandler>(registry, upstream, log);
  handlers.Remote = std::make_shared<korvel::handlers::RemoteHandler>(registry, upstream, log);
  handlers.RemoteCover = std::make_shared<korvel::handlers::RemoteCoverHandler>(upstream, http, log);
  handlers.SourceState = std::make_shared<korvel::handlers::SourceStateHandler>(registry, suwayomi, aggregator);
  handlers.Suwayomi = std::make_shared<korvel::handlers::SuwayomiHandler>(suwayomi, log);
  handlers.Follow =
      std::make_shared<korvel::handlers::FollowHandler>(followChecker, follows, mangas, downloadJobs, log);
  handlers.Relay = std::make_shared<korvel::handlers::RelayHandler>(follows, mangas, registry, log);
  handlers.Readahead = std::make_shared<korvel::handlers::ReadaheadHandler>(
      settings, follows, chapters, mangas, downloadJobs, registry,
      [downloads](const util::Context& c, repository::DownloadJob& job) { return downloads->Enqueue(c, job); }, log);
  handlers.Stats = std::make_shared<korvel::handlers::StatsHandler>(std::make_shared<repository::StatsRepository>(db));
  handlers.Library = std::make_shared<korvel::handlers::LibraryHandler>(settings, dataDir, libraryScanner, log);
  handlers.Onboarding = std::make_shared<korvel::handlers::OnboardingHandler>(dataDir, log);
  handlers.Storage = std::make_shared<korvel::handlers::StorageHandler>(storageGuard, log, [downloads] {
    if (downloads) downloads->RecheckHeld();
  });
  handlers.Download = std::make_shared<korvel::handlers::DownloadHandler>(downloadJobs, registry, downloads, log);
  handlers.Events = std::make_shared<korvel::handlers::EventsHandler>(hub);
  handlers.PairingRateLimiter = pairingLimiter;
  handlers.Import = std::make_shared<korvel::handlers::ImportHandler>(importer, libraryScanner, log);
  // A started check runs to its end, whatever its request does; only the
  // server stopping ends it.
  handlers.Integrity = std::make_shared<korvel::handlers::IntegrityHandler>(checker, appCtx);
  handlers.Backup = std::make_shared<korvel::handlers::BackupHandler>(db, dataDir, log);
  handlers.Restore = std::make_shared<korvel::handlers::RestoreHandler>(restorer);
  handlers.Update = std::make_shared<korvel::handlers::UpdateHandler>(updater, appCtx);
  {
    korvel::handlers::DiagnosticDeps d;
    d.data_dir = dataDir;
    d.library_dir = libraryDir;
    d.mangas = mangas;
    d.jobs = downloadJobs;
    d.registry = registry;
    d.started_at = startedAt;
    d.storage = [storageGuard, appCtx]() -> std::optional<diagnostic::StorageStatus> {
      auto st = storageGuard->Status(appCtx);
      return diagnostic::StorageStatus{st.free_bytes, st.min_free_mb, st.blocked};
    };
    handlers.Diagnostic = std::make_shared<korvel::handlers::DiagnosticHandler>(std::move(d));
  }
  // The Suwayomi origin joins the content security policy once the Suwayomi connection is built.
  http::Routes root = NewRouter(log, upstream, handlers);

  // 14. Follow checker and sampler loops, initial library scan.
  tasks.Go("follow_checker", [appCtx, followChecker] { followChecker->Run(appCtx); });
  tasks.Go("page_aspect_sampler", [appCtx, sampler] { sampler->Run(appCtx); });
  // A check in progress holds the database: joined with the other tasks.
  tasks.Go("integrity_check", [appCtx, checker] {
    appCtx.Wait();
    checker->Wait();
  });
  tasks.Go("initial_library_scan", [appCtx, libraryScanner, log, hub] {
    scanner::RunStartupScan(appCtx, *libraryScanner, *log, [hub] { hub->Broadcast("library.updated"); });
    trimIdleMemory();
  });
  tasks.Go("memory_trim", [appCtx] {
    while (appCtx.Sleep(kIdleTrimEvery)) trimIdleMemory();
  });

  // 15. HTTP server and listener.
  http::ServerOptions opts;
  opts.host = host;
  opts.port = port;
  opts.read_header_timeout = 5s;
  opts.read_timeout = 15s;
  opts.write_timeout = 30s;
  opts.idle_timeout = 60s;
  auto server = std::make_shared<http::Server>(opts, root, log);
  auto bound = server->Listen();
  if (!bound) return Wrap(bound.error(), "listen");
  log->Info("server_started", {{"addr", *bound}});
  if (auto w = dataDirLock->SetAddress("http://" + *bound); !w)
    log->Warn("data_dir_lock_write_failed", {{"error", w.error().message}});

  auto outcome = std::make_shared<ServeOutcome>();
  tasks.Go("http_listener", [server, outcome] { outcome->Put(server->Serve()); });

  // 16. Serve until the application context ends or the listener stops.
  util::CancelHook wake(appCtx, [outcome] { outcome->Wake(); });
  if (auto result = outcome->Wait(appCtx)) {
    if (!*result) return Wrap(result->error(), "listen");
  } else {
    log->Info("shutdown_initiated");
  }

  // Shutdown: stop serving within the limit, stop the managed Suwayomi
  // process, switch Tailscale Serve off when we switched it on.
  if (auto r = server->Shutdown(kShutdownLimit); !r)
    log->Error("server_shutdown_failed", {{"error", r.error().message}});
  suwayomi->StopManagedSuwayomi(kSuwayomiStopLimit);
  if (publicAccess.tunnel) publicAccess.tunnel->Stop();
  // The application context has ended: the unpublish runs on a context of its own.
  stopTailscaleIfActive(util::Context::Background().WithTimeout(kShutdownLimit), *log, publicAccess.tailscale_serve,
                        port);
  log->Info("server_stopped");
  return {};
}

}  // namespace korvel::app
