#pragma once
// Page records (table pages). Their operations live on ChapterRepository,
// since pages are always replaced as a whole per chapter.
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::database {
class Stmt;
}

namespace korvel::repository {

struct Page {
  int64_t ID = 0;
  int64_t ChapterID = 0;
  int PageIndex = 0;     // 0-based position in the chapter
  std::string Filename;  // file name alone, inside the chapter's directory
  int Width = 0;         // 0 when unknown
  int Height = 0;
  std::string MimeType;
  int64_t FileSize = 0;
  std::string Checksum;
  std::string CreatedAt;
};

inline constexpr std::string_view kPageColumns =
    "id, chapter_id, page_index, filename, width, height, mime_type, file_size, checksum, created_at";
Page scanPage(const database::Stmt& st, int first = 0);

}  // namespace korvel::repository
