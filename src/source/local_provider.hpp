/*
 * Declares a provider whose only state is two shared repositories: series lookups go to one,
 * chapters and pages to the other, and its identity is fixed in constants.
 */
#pragma once
// The library itself as a provider (identifier "local"): search over the
// series on disk, with chapters and pages served by this server.
#include <memory>

#include "source/provider.hpp"

namespace korvel::repository {
// Declared without their headers because a shared_ptr may hold an incomplete type; code that calls
// into them needs the full definitions.
class MangaRepository;
class ChapterRepository;
}  // namespace korvel::repository

namespace korvel::source {

class LocalProvider : public Provider {
 public:
  LocalProvider(std::shared_ptr<repository::MangaRepository> mangas,
                std::shared_ptr<repository::ChapterRepository> chapters)
      : Mangas(std::move(mangas)), ChapterRepo(std::move(chapters)) {}

  // The return type is qualified because the method reuses the type's name inside the class.
  source::Capabilities Capabilities() const override;
  Result<std::vector<RemotePage>> ChapterPages(const util::Context& ctx, const ChapterRef& ref) override;
  Result<std::vector<RemoteChapter>> Chapters(const util::Context& ctx, const MangaRef& ref) override;
  source::Health Health(const util::Context& ctx) override;
  std::string ID() const override { return "local"; }
  std::string Language() const override { return ""; }
  Result<RemoteManga> Manga(const util::Context& ctx, const MangaRef& ref) override;
  std::string Name() const override { return "Bibliothèque locale"; }
  Result<SearchPage> Search(const util::Context& ctx, const std::string& query, int page,
                            const SearchFilters& filters) override;

  // Both are used without a null check, so the constructor must be given real repositories.
  std::shared_ptr<repository::MangaRepository> Mangas;
  std::shared_ptr<repository::ChapterRepository> ChapterRepo;
};

}  // namespace korvel::source
