// Series downloaded or followed before sources were recorded on the series
// get theirs from the download history or the follows, once per start.
#include <map>
#include <string>

#include "app/run_server.hpp"
#include "catalogue/series_catalogue.hpp"
#include "repository/download_job_repository.hpp"
#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "source/registry.hpp"

namespace korvel::app {

// Gives each series without a recorded source the one of a completed download with the same title,
// else that of a follow with the same series id. A series with neither is left alone, and a null
// jobs or follows just removes that origin.
void backfillMangaSources(const util::Context& ctx, const std::shared_ptr<util::Logger>& logger,
                          const std::shared_ptr<repository::MangaRepository>& mangas,
                          const std::shared_ptr<repository::DownloadJobRepository>& jobs,
                          const std::shared_ptr<repository::FollowRepository>& follows,
                          const std::shared_ptr<source::Registry>& registry) {
  if (!mangas) return;
  auto stored = mangas->MangaSources(ctx);
  // Without this list, series that already have a source could not be told apart and might be
  // overwritten, so a failed read ends the pass.
  if (!stored) return;
  auto all = mangas->List(ctx, "");
  if (!all) return;

  catalogue::TitleSources byTitle;
  if (jobs) {
    if (auto refs = jobs->ListCompletedSourceRefs(ctx)) byTitle = catalogue::IndexByTitle(*refs);
  }
  std::map<int64_t, repository::MangaSourceInfo> byFollow;
  if (follows) {
    if (auto list = follows->List(ctx)) {
      for (const auto& f : *list)
        if (!f.provider_id.empty()) byFollow[f.manga_id] = {f.provider_id, f.remote_manga_id, "", ""};
    }
  }

  int64_t filled = 0;
  for (const auto& m : *all) {
    // Stopping midway loses nothing: saved series turn up in stored on the next run and are
    // skipped.
    if (ctx.Done()) return;
    if (stored->count(m.ID)) continue;
    repository::MangaSourceInfo src;
    if (auto t = byTitle.find(m.Title); t != byTitle.end())
      src = {t->second.provider_id, t->second.remote_manga_id, t->second.source_name, ""};
    else if (auto f = byFollow.find(m.ID); f != byFollow.end())
      src = f->second;
    else
      continue;
    // Follows carry no source name, so the registry supplies it with the language. If it does not
    // know the provider, the source is still saved, without a name.
    if (src.Name.empty() && registry) {
      if (auto p = registry->Get(src.ProviderID)) {
        src.Name = p->Name();
        src.Language = p->Language();
      }
    }
    if (mangas->SetSource(ctx, m.ID, src.ProviderID, src.RemoteID, src.Name, src.Language)) ++filled;
  }
  if (filled > 0 && logger) logger->Info("manga_sources_backfilled", {{"count", filled}});
}

}  // namespace korvel::app
