#pragma once
// A provider that only has an identifier, a name and (when set) a chapter
// list, for tests of what sits around providers (registry, ordering,
// readahead). Its other answers are empty.
#include <string>
#include <vector>

#include "source/provider.hpp"

namespace korvel::testing {

class StubProvider : public source::Provider {
 public:
  explicit StubProvider(std::string id, std::string name = "") : id_(std::move(id)), name_(std::move(name)) {
    if (name_.empty()) name_ = id_;
  }
  std::vector<source::RemoteChapter> chapters;

  source::Capabilities Capabilities() const override { return {}; }
  Result<std::vector<source::RemotePage>> ChapterPages(const util::Context&, const source::ChapterRef&) override {
    return std::vector<source::RemotePage>{};
  }
  Result<std::vector<source::RemoteChapter>> Chapters(const util::Context&, const source::MangaRef&) override {
    return chapters;
  }
  source::Health Health(const util::Context&) override { return {}; }
  std::string ID() const override { return id_; }
  std::string Language() const override { return ""; }
  Result<source::RemoteManga> Manga(const util::Context&, const source::MangaRef&) override {
    return source::RemoteManga{};
  }
  std::string Name() const override { return name_; }
  Result<source::SearchPage> Search(const util::Context&, const std::string&, int,
                                    const source::SearchFilters&) override {
    return source::SearchPage{};
  }

 private:
  std::string id_, name_;
};

}  // namespace korvel::testing
