/*
 * Applies changes to one series and reports a failure as an EditStep paired with the underlying
 * error, so the caller knows which part broke. Methods check their preconditions or read what they
 * need first, write through the repositories next, and turn a store's error into their own step.
 * The two metadata paths, a remote record picked by id and a title search across sources, meet in
 * the same helpers that decide whether a record is worth writing and convert it to a row. Deletion
 * has a fixed order: folder, row, then download history. Secondary writes, such as recording a
 * source or clearing history, only log a warning when they fail.
 */
#include "catalogue/series_editor.hpp"

#include "repository/chapter_repository.hpp"
#include "repository/download_job_repository.hpp"
#include "repository/favorite_repository.hpp"
#include "repository/page_file_repository.hpp"
#include "repository/settings_repository.hpp"
#include "source/aggregator.hpp"
#include "source/registry.hpp"
#include "storage/storage.hpp"
#include "textnorm/textnorm.hpp"

namespace korvel::catalogue {

namespace {

// A candidate must score above this to count as a match. MatchScore runs from
// 0 to 100, so any title sharing a word with the series' passes: a loose
// match is still better than no information at all, and locked fields are
// never overwritten anyway.
constexpr double kMatchThreshold = 0.82;

// The provider id that marks a series as a folder of the owner's own.
constexpr std::string_view kLocalProvider = "local";

// The result converts to an EditOutcome of whatever value type the calling method returns, so one
// helper serves them all.
tl::unexpected<EditFailure> failed(EditStep step, Error e) {
  return tl::make_unexpected(EditFailure{step, std::move(e)});
}

// Status and title don't count: a record carrying only a status is answered with "no_metadata" and
// nothing is written.
bool hasMetadata(const source::RemoteManga& r) {
  return !r.description.empty() || !r.author.empty() || !r.artist.empty() || !r.genres.empty();
}

// Only these five fields are filled. The title in particular stays at its default, since the
// stored one doubles as the folder name that Delete removes.
repository::Manga metadataOf(const source::RemoteManga& r) {
  repository::Manga m;
  m.Description = r.description;
  m.Author = r.author;
  m.Artist = r.artist;
  m.Status = r.status;
  m.Genres = r.genres;
  return m;
}

// A series folder is always a direct child of the library root: anything
// else in the stored title (a separator, "." or "..") would name another folder.
bool isOneFolderName(std::string_view title) {
  // "Blue Sky" and ".hidden" pass; "", "..", and "a/b" do not. An embedded NUL is refused because
  // system calls taking C strings stop at it, so they would act on a shorter name than the one
  // checked here.
  return !title.empty() && title != "." && title != ".." && title.find('/') == std::string_view::npos &&
         title.find('\0') == std::string_view::npos;
}

}  // namespace

// The comparison is exact: "Title" and the empty string are both rejected. A new sort mode has to
// be added here before a caller that checks with this function will accept it.
bool ValidLibrarySort(std::string_view sort) {
  return sort == "title" || sort == "recent" || sort == "last_read" || sort == "unread";
}

// A null logger is replaced by a discarding one, so the methods log without a check. The manga,
// chapter, page, favourite and storage pointers are dereferenced unchecked and must not be null.
SeriesEditor::SeriesEditor(std::shared_ptr<repository::MangaRepository> mangas,
                           std::shared_ptr<repository::ChapterRepository> chapters,
                           std::shared_ptr<repository::PageFileRepository> pageFiles,
                           std::shared_ptr<repository::FavoriteRepository> favorites,
                           std::shared_ptr<repository::CategoryRepository> categories,
                           std::shared_ptr<repository::SettingsRepository> settings,
                           std::shared_ptr<repository::DownloadJobRepository> jobs,
                           std::shared_ptr<source::Registry> registry, std::shared_ptr<source::Aggregator> aggregator,
                           std::shared_ptr<const storage::Storage> storage, std::shared_ptr<util::Logger> log)
    : mangas_(std::move(mangas)),
      chapters_(std::move(chapters)),
      pageFiles_(std::move(pageFiles)),
      favorites_(std::move(favorites)),
      categories_(std::move(categories)),
      settings_(std::move(settings)),
      jobs_(std::move(jobs)),
      registry_(std::move(registry)),
      aggregator_(std::move(aggregator)),
      storage_(std::move(storage)),
      log_(log ? std::move(log) : util::Logger::Discard()) {}

// Builds one ManualEdit in memory and hands it over in a single call, so the only refusal made
// here comes before the store is touched.
EditOutcome<void> SeriesEditor::SetManualMetadata(const util::Context& ctx, int64_t id, const ManualMetadata& m) {
  // Checked first: a refused request must not leave half of itself behind.
  repository::ManualEdit edit;
  // Three cases: an absent source leaves the edit's source unset, "" sets a blank record that
  // forgets the stored one, and "local" sets a record with just the provider id. Any other value,
  // say "abc", is refused.
  if (m.source) {
    if (m.source->empty())
      edit.source = repository::MangaSourceInfo{};
    else if (*m.source == kLocalProvider)
      edit.source = repository::MangaSourceInfo{std::string(kLocalProvider), "", "", ""};
    else
      return failed(EditStep::Refused, Errorf("source {} is not a local folder", *m.source));
  }
  edit.unlock = m.unlock;
  const std::pair<const char*, const std::optional<std::string>*> given[] = {
      {"title", &m.title}, {"author", &m.author}, {"artist", &m.artist}, {"status", &m.status},
      {"description", &m.description}};
  // The pointer is dereferenced first, then the optional. A value that is given but empty still
  // enters the map, so clearing a field differs from leaving it out.
  for (const auto& [name, value] : given)
    if (*value) edit.fields[name] = **value;
  edit.genres = m.genres;

  // ApplyManualEdit reports through this variable where it stopped; it is read only on failure.
  // Anything other than Unlock or Source is reported as Fields.
  repository::ManualEditStep at{};
  if (auto r = mangas_->ApplyManualEdit(ctx, id, edit, at); !r) {
    const EditStep step = at == repository::ManualEditStep::Unlock   ? EditStep::Unlock
                          : at == repository::ManualEditStep::Source ? EditStep::Source
                                                                     : EditStep::Fields;
    return failed(step, std::move(r.error()));
  }
  return {};
}

EditOutcome<MetadataUpdate> SeriesEditor::MetadataFromSource(const util::Context& ctx, int64_t id,
                                                             const std::string& providerID,
                                                             const std::string& remoteID) {
  // Read only for its error: an unknown series ends here, before a request goes out to the remote
  // source.
  if (auto m = mangas_->GetByID(ctx, id); !m) return failed(EditStep::Series, std::move(m.error()));
  auto provider = registry_ ? registry_->Get(providerID) : nullptr;
  // A null registry and an unregistered id end the same way, as NotFound under the Provider step.
  if (!provider) return failed(EditStep::Provider, MakeError(ErrorKind::NotFound, "provider {}", providerID));
  auto remote = provider->Manga(ctx, source::MangaRef{providerID, "", remoteID});
  if (!remote) return failed(EditStep::Remote, Wrap(remote.error(), "{} manga {}", providerID, remoteID));
  // Finding nothing useful is a successful outcome with updated false, not a failure. The source
  // is not recorded in that case either.
  if (!hasMetadata(*remote)) return MetadataUpdate{false, "no_metadata", false};
  if (auto w = mangas_->UpdateMetadata(ctx, id, metadataOf(*remote)); !w)
    return failed(EditStep::Fields, std::move(w.error()));

  MetadataUpdate out{true, "", true};
  // The metadata is already written by now, so a failure here doesn't fail the import; it turns
  // source_recorded back to false and leaves a warning in the log.
  if (auto s = mangas_->SetSource(ctx, id, providerID, remoteID, provider->Name(), provider->Language()); !s) {
    out.source_recorded = false;
    log_->Warn("manga_source_not_recorded", {{"manga_id", id}, {"error", s.error().message}});
  }
  log_->Info("manga_metadata_from_source", {{"manga_id", id}, {"provider", providerID}});
  return out;
}

// Searches with the raw folder title but scores on normalized titles from both sides. Returns
// nothing when no candidate scores above the threshold.
std::optional<source::RemoteManga> SeriesEditor::bestMetadataMatch(const util::Context& ctx,
                                                                   const std::string& folderTitle) {
  const std::string query = textnorm::Normalize(folderTitle);
  std::optional<source::RemoteManga> best;
  double bestScore = kMatchThreshold;
  for (auto& group : aggregator_->SearchAll(ctx, folderTitle)) {
    // A source that failed is skipped, so the others can still supply a match. Local results are
    // the owner's own folders and would bring no outside metadata.
    if (group.err || group.provider_id == kLocalProvider) continue;
    for (auto& candidate : group.mangas) {
      const double score = textnorm::MatchScore(query, textnorm::Normalize(candidate.title));
      // With scores 90, 90 and 95, the first is taken, the second ignored and the third replaces
      // it.
      if (score > bestScore) {  // strictly: the first one met keeps a tie
        bestScore = score;
        // Moving is fine because the title has already been scored and the candidate isn't looked
        // at again.
        best = std::move(candidate);
      }
    }
  }
  if (!best) return std::nullopt;
  // The search result carries little; the full record, when it can be had, more.
  if (auto provider = registry_ ? registry_->Get(best->provider_id) : nullptr) {
    // The full record replaces the search result whole, without merging. If the provider is gone
    // or its call fails, the error is dropped and the search result is used.
    if (auto full = provider->Manga(ctx, source::MangaRef{best->provider_id, best->source_id, best->remote_id}))
      return std::move(*full);
  }
  return best;
}

// The series is read before the aggregator is checked, so an unknown id is reported as Series even
// with nothing to search. Unlike MetadataFromSource, this never records a source, hence
// source_recorded is false in each answer.
EditOutcome<MetadataUpdate> SeriesEditor::RefreshMetadata(const util::Context& ctx, int64_t id) {
  auto m = mangas_->GetByID(ctx, id);
  if (!m) return failed(EditStep::Series, std::move(m.error()));
  if (!aggregator_) return failed(EditStep::NoSources, Errorf("no aggregator"));
  auto match = bestMetadataMatch(ctx, m->Title);
  if (!match) return MetadataUpdate{false, "no_match", false};
  if (!hasMetadata(*match)) return MetadataUpdate{false, "no_metadata", false};
  if (auto w = mangas_->UpdateMetadata(ctx, id, metadataOf(*match)); !w)
    return failed(EditStep::Fields, std::move(w.error()));
  log_->Info("manga_metadata_refreshed",
             {{"manga_id", id}, {"source", match->source_id.empty() ? match->provider_id : match->source_id}});
  return MetadataUpdate{true, "", false};
}

// Follows page to chapter to series to prove ownership. A chapter that can't be read counts as
// PageMismatch too, since the link to the series can't be shown.
EditOutcome<void> SeriesEditor::SetCover(const util::Context& ctx, int64_t id, int64_t pageID) {
  auto page = pageFiles_->Get(ctx, pageID);
  if (!page) return failed(EditStep::Page, std::move(page.error()));
  auto chapter = chapters_->GetByID(ctx, page->ChapterID);
  if (!chapter) return failed(EditStep::PageMismatch, std::move(chapter.error()));
  // For example, page 40 in a chapter of series 3 is refused when the call names series 5.
  if (chapter->MangaID != id)
    return failed(EditStep::PageMismatch, Errorf("page {} belongs to manga {}", pageID, chapter->MangaID));
  if (auto w = mangas_->SetCover(ctx, id, chapter->DirectoryPath + "/" + page->Filename); !w)
    return failed(EditStep::Cover, std::move(w.error()));
  return {};
}

// The series is not read first, unlike in SetArchived; whatever error the favourites store gives
// is reported as Favorite.
EditOutcome<void> SeriesEditor::SetFavorite(const util::Context& ctx, int64_t id, bool favorite) {
  auto r = favorite ? favorites_->Add(ctx, id) : favorites_->Remove(ctx, id);
  if (!r) return failed(EditStep::Favorite, std::move(r.error()));
  return {};
}

EditOutcome<void> SeriesEditor::SetArchived(const util::Context& ctx, int64_t id, bool archived) {
  if (auto m = mangas_->GetByID(ctx, id); !m) return failed(EditStep::Series, std::move(m.error()));
  if (auto w = mangas_->SetArchived(ctx, id, archived); !w) return failed(EditStep::Archive, std::move(w.error()));
  return {};
}

// Without a store the answer is an empty list, whereas SetCategories fails, because a write that
// can't be kept must not look successful.
EditOutcome<std::vector<repository::CategoryCount>> SeriesEditor::Categories(const util::Context& ctx) {
  if (!categories_) return std::vector<repository::CategoryCount>{};
  auto all = categories_->ListAll(ctx);
  if (!all) return failed(EditStep::CategoriesRead, std::move(all.error()));
  return std::move(*all);
}

EditOutcome<std::vector<std::string>> SeriesEditor::SetCategories(const util::Context& ctx, int64_t id,
                                                                  const std::vector<std::string>& names) {
  if (!categories_) return failed(EditStep::Categories, Errorf("no category store"));
  if (auto w = categories_->SetForManga(ctx, id, names); !w)
    return failed(EditStep::CategoriesSave, std::move(w.error()));
  // Read back so the caller gets what was stored rather than what it sent. A CategoriesRead
  // failure here means the new names are already saved.
  auto stored = categories_->ForManga(ctx, id);
  if (!stored) return failed(EditStep::CategoriesRead, std::move(stored.error()));
  return std::move(*stored);
}

// The row goes only after the folder, so when removing files fails the series is still listed and
// the deletion can be asked for again.
EditOutcome<void> SeriesEditor::Delete(const util::Context& ctx, int64_t id) {
  auto m = mangas_->GetByID(ctx, id);
  if (!m) return failed(EditStep::Series, std::move(m.error()));
  // Located before anything is removed: only a folder directly inside the
  // library root, never the root itself nor a path leading out of it.
  if (!isOneFolderName(m->Title))
    return failed(EditStep::Folder, MakeError(ErrorKind::OutsideRoot, "manga {} folder title \"{}\"", id, m->Title));
  auto dir = storage_->Resolve(m->Title);
  // The resolved path serves this root check and the messages; RemoveDir below is given the title
  // itself. The ternary separates a path that didn't resolve from one that resolved to the root.
  if (!dir || *dir == storage_->Root)
    return failed(EditStep::Folder, dir ? MakeError(ErrorKind::OutsideRoot, "manga {} folder is the library root", id)
                                        : Wrap(dir.error(), "manga {} folder", id));
  // A folder that is a link loses the link only; one that leads out of the
  // library through a link above it is refused before anything goes.
  if (auto removed = storage_->RemoveDir(m->Title); !removed) {
    // Being outside the root is reported as Folder, like the checks above; other errors are logged
    // and reported as Files. Both return before the row is touched.
    if (removed.error().Is(ErrorKind::OutsideRoot))
      return failed(EditStep::Folder, Wrap(removed.error(), "manga {} folder {}", id, *dir));
    log_->Error("manga_delete_files_failed", {{"manga_id", id}, {"path", *dir}, {"error", removed.error().message}});
    return failed(EditStep::Files, std::move(removed.error()));
  }
  if (auto d = mangas_->Delete(ctx, id); !d) return failed(EditStep::Row, std::move(d.error()));
  // The title comes from the copy read at the start, as the row is gone by now. The series is
  // already deleted, so a failed cleanup is only logged.
  if (jobs_) {
    if (auto c = jobs_->ClearForManga(ctx, id, m->Title); !c)
      log_->Warn("manga_delete_history_cleanup_failed", {{"manga_id", id}, {"error", c.error().message}});
  }
  return {};
}

// Stores the value as given, under one key shared by the whole library, so it applies to no single
// series.
EditOutcome<void> SeriesEditor::SetLibrarySort(const util::Context& ctx, const std::string& sort) {
  if (!settings_) return failed(EditStep::Settings, Errorf("no settings store"));
  if (auto w = settings_->SetString(ctx, repository::settings::kLibrarySort, sort); !w)
    return failed(EditStep::SortSave, std::move(w.error()));
  return {};
}

}  // namespace korvel::catalogue
