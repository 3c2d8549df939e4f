#pragma once
// Static file serving: content types, Last-Modified / ETag with 304 and 412,
// single byte ranges (206, 416), HEAD. File bytes are never copied: disk
// files go out as a FileBody the connection sends itself, embedded files as
// a view of the program's own data.
#include <cstdint>
#include <memory>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "http/types.hpp"

struct stat;

namespace korvel::storage {
class Storage;
}

namespace korvel::http {

// Content type for a file name's extension (".webmanifest" included); empty when unknown.
std::string_view ContentTypeFor(std::string_view name);

// Serves `data` (which must outlive the response) as the file `name`.
// `base` carries headers the caller chose (Cache-Control, Content-Type...);
// mtime 0 means unknown, etag empty means none.
Response ServeContent(const Request& r, Response base, std::string_view name, std::string_view data, int64_t mtime,
                      std::string_view etag = {});

// Serves a file from disk. A missing file answers the plain-text 404 "404 page not found".
// Content-Type comes from `base` when set, else from the extension, else from
// the first bytes of the file.
// Only regular files are served (a FIFO or a device answers 404 at once,
// never blocking). With `inside`, only a file whose real path is inside its
// Root: a library file behind a link that leads out answers 404, unread.
Response ServeFile(const Request& r, const std::string& path, Response base = {},
                   const storage::Storage* inside = nullptr);

// Serves an already opened and checked regular file (st from its fstat);
// `name` gives the content type by extension.
Response ServeOpenFile(const Request& r, std::shared_ptr<FileHandle> handle, const struct stat& st,
                       const std::string& name, Response base = {});

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string FormatHTTPDate(int64_t unix_seconds);
std::optional<int64_t> ParseHTTPDate(std::string_view s);

// A strong ETag ("\"<16 hex>\"") over some bytes.
std::string ContentETag(std::string_view data);

}  // namespace korvel::http
