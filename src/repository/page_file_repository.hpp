#pragma once
// Where a page's image lives: the one lookup on the page image path, so
// serving a page costs a single indexed read besides the session check.
#include <cstdint>
#include <memory>
#include <string>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
}

namespace korvel::repository {

struct PageFile {
  int64_t PageID = 0;
  int64_t ChapterID = 0;
  std::string DirectoryPath;  // the chapter's, relative to the library root
  std::string Filename;
  std::string MimeType;
};

class PageFileRepository {
 public:
  explicit PageFileRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  // NotFound when the page does not exist.
  Result<PageFile> Get(const util::Context& ctx, int64_t pageID);

 private:
  std::shared_ptr<database::Db> db_;
};

}  // namespace korvel::repository
