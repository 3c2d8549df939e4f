#pragma once
// One Suwayomi source presented as a provider ("suwayomi-<source id>").
#include <memory>
#include <string>
#include <vector>

#include "source/provider.hpp"
#include "source/suwayomi_client.hpp"

namespace korvel::source {

class SuwayomiSourceProvider : public Provider, public PopularProvider, public LatestProvider, public ContentRated {
 public:
  SuwayomiSourceProvider(std::shared_ptr<const SuwayomiClient> client, const SuwayomiSource& src);

  source::Capabilities Capabilities() const override;
  Result<std::vector<RemotePage>> ChapterPages(const util::Context& ctx, const ChapterRef& ref) override;
  Result<std::vector<RemoteChapter>> Chapters(const util::Context& ctx, const MangaRef& ref) override;
  source::Health Health(const util::Context& ctx) override;
  std::string ID() const override { return "suwayomi-" + source_id_; }
  std::string Language() const override { return source_lang_; }
  Result<RemoteManga> Manga(const util::Context& ctx, const MangaRef& ref) override;
  std::string Name() const override { return source_name_; }
  Result<SearchPage> Search(const util::Context& ctx, const std::string& query, int page,
                            const SearchFilters& filters) override;
  Result<SearchPage> Popular(const util::Context& ctx, int page) override;
  Result<SearchPage> Latest(const util::Context& ctx, int page) override;
  // The extension's rating as received, "MIXED" when it gave none.
  std::string ContentWarning() const override { return rating_.empty() ? "MIXED" : rating_; }

  const std::string& SourceID() const { return source_id_; }
  bool IsNsfw() const { return is_nsfw_; }

  // Conversions of Suwayomi's records (public for the tests).
  RemoteManga ToRemoteManga(const SuwayomiManga& m) const;
  RemoteChapter ToRemoteChapter(const SuwayomiChapter& c, const std::string& mangaRemoteID) const;

 private:
  SearchPage toPage(const SuwayomiMangaPage& p) const;

  std::shared_ptr<const SuwayomiClient> client_;
  std::string source_id_;
  std::string source_name_;
  std::string source_lang_;
  bool is_nsfw_ = false;
  std::string rating_;
};

// Suwayomi's status text in our words: ongoing, completed, cancelled, hiatus, unknown.
std::string MapSuwayomiStatus(std::string_view status);
// Milliseconds since 1970 when the text is a decimal integer above 0.
std::optional<util::TimePoint> ParseUploadDate(std::string_view text);

// One provider per Suwayomi source, in the order Suwayomi lists them.
Result<std::vector<std::shared_ptr<SuwayomiSourceProvider>>> DiscoverSuwayomiProviders(
    const util::Context& ctx, std::shared_ptr<const SuwayomiClient> client);

}  // namespace korvel::source
