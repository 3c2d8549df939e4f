#pragma once
// Streaming multipart/form-data reader. Parts are read as they arrive from a
// BodyReader, so an upload of any size goes to disk through a fixed buffer.
//
//   auto saved = http::SaveFormFile(r, "archive", tmpPath, 4ull << 30);
//   if (!saved) return httpx::WriteError(400, "invalid_body", "Aucun fichier reçu");
//
// or part by part:
//   auto boundary = MultipartReader::Boundary(r.headers.Get("Content-Type"));
//   MultipartReader mr(*r.body_reader, *boundary);
//   while (auto part = TRY(mr.NextPart())) { ... mr.Read(...) / mr.SaveTo(...) ... }
//
// Errors are of kind Invalid with a message starting "multipart: ", except
// failures of the body itself (passed on wrapped) and of the disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "http/types.hpp"
#include "util/result.hpp"

namespace korvel::http {

struct FormPart {
  std::string name;          // form field name
  std::string filename;      // base name of the uploaded file; empty for plain fields
  std::string content_type;  // as sent, maybe empty
  Headers headers;
};

class MultipartReader {
 public:
  static constexpr size_t kMaxHeaderBytes = 16 << 10;
  static constexpr size_t kMaxParts = 1000;

  // The boundary parameter of a multipart/form-data Content-Type.
  static Result<std::string> Boundary(std::string_view content_type);

  MultipartReader(BodyReader& body, std::string boundary);

  // Moves to the next part, skipping what is left of the current one;
  // nullopt after the closing boundary.
  Result<std::optional<FormPart>> NextPart();
  // Data of the current part; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);
  // Writes the rest of the current part to path (created or truncated,
  // mode 0666 before umask) as it arrives. More than limit bytes: error, and
  // the file is removed; so is it on any other failure.
  Result<uint64_t> SaveTo(const std::string& path, uint64_t limit);
  // The rest of the current part as text; error past limit bytes.
  Result<std::string> ReadString(size_t limit);
  // The current part as a BodyReader (Read returns 0 at the part's end).
  BodyReader& Part() { return part_; }

 private:
  enum class State { Start, Headers, Data, Done };
  class PartReader : public BodyReader {
   public:
    explicit PartReader(MultipartReader* m) : m_(m) {}
    Result<size_t> Read(char* buf, size_t n) override { return m_->Read(buf, n); }

   private:
    MultipartReader* m_;
  };

  // Reads more body into the buffer; false at the end of the body.
  Result<bool> fill();
  // The next run of current-part data, without copying; empty at the part's end.
  Result<std::string_view> chunk(size_t max);
  Result<void> skipToFirstBoundary();
  Result<void> afterDelimiter();
  Result<FormPart> readHeaders();

  BodyReader& body_;
  std::string delim_;            // "\r\n--" + boundary
  std::unique_ptr<char[]> buf_;  // not zeroed: only [begin_, end_) is ever read
  size_t cap_;
  bool grow_ = false;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  // Within the current part: bytes before safe_end_ are data; when
  // delim_found_, the delimiter starts at delim_at_.
  size_t safe_end_ = 0, delim_at_ = 0;
  bool delim_found_ = false;
  State state_ = State::Start;
  size_t parts_ = 0;
  PartReader part_{this};
};

// Reads a multipart/form-data request (streamed or buffered) until the file
// field `field`, and streams that part into dest, at most limit bytes.
// Parts before it are skipped. Errors: no boundary, malformed body, no such
// field (NotFound), part too large, disk failures.
struct SavedFile {
  std::string filename;
  uint64_t size = 0;
};
Result<SavedFile> SaveFormFile(Request& r, std::string_view field, const std::string& dest, uint64_t limit);

// A BodyReader over bytes in memory (a buffered body, tests).
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view s_;
};

}  // namespace korvel::http
