#pragma once
// Request and response as handlers see them. No Beast types here: handlers
// are plain synchronous functions run on the worker pool.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::http {

// Header list with case-insensitive lookup; keeps order and duplicates.
class Headers {
 public:
  std::string_view Get(std::string_view name) const;  // first value, empty when absent
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every value of name
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return h_; }

 private:
  std::vector<std::pair<std::string, std::string>> h_;
};

// Pull interface over a request body that is streamed instead of buffered
// (uploads). Read returns 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // percent-decoded path
  std::string raw_query;
  Headers headers;
  std::string body;                   // the whole body, unless the route streams it
  BodyReader* body_reader = nullptr;  // set instead of body for streaming routes
  std::string remote_addr;            // client address, possibly taken from a proxy header
  std::string peer_addr;              // address of the connection's peer as accepted, never replaced
  std::vector<std::pair<std::string, std::string>> params;  // path parameters
  util::Context ctx;                                        // cancelled when the client goes away or the server stops
  std::any device;                                          // the authenticated device, set by the session guard
  // Headers that middleware puts on whatever response is finally written
  // (security headers, ...); a header the response sets itself wins.
  Headers response_headers;

  std::string Param(std::string_view name) const;
  std::optional<std::string> Query(std::string_view name) const;  // first value, decoded
  std::vector<std::string> QueryAll(std::string_view name) const;
  std::optional<std::string> Cookie(std::string_view name) const;
};

// An open file descriptor, closed when the last owner lets go.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A file region the connection streams itself (never read whole into memory).
// When `handle` is set the connection sends from it (the file may be renamed
// or deleted meanwhile); otherwise it opens `path`.
struct FileBody {
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::shared_ptr<FileHandle> handle;
  std::function<void()> on_done;  // called once the response ended, sent or not
};

// Long-lived bodies (event stream) are driven by the connection, not a worker:
// the connection calls Next() until it returns nullopt, waiting on the stream's
// own readiness through the callback it registers.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  // Called from the connection; wake() may be called from any thread when data is ready.
  virtual void SetWaker(std::function<void()> wake) = 0;
  // Next chunk when ready: a string (maybe empty for "nothing yet"), or nullopt at the end.
  virtual std::optional<std::string> Poll() = 0;
  // Client gone or server stopping: release resources.
  virtual void Close() = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<std::string_view> static_body;  // replaces body: data that outlives the server (embedded files)
  std::shared_ptr<const std::string> shared_body;  // replaces body: bytes kept by a cache, shared without a copy
  std::optional<FileBody> file;                 // replaces body when set
  std::shared_ptr<StreamBody> stream;           // replaces body when set
  bool no_write_timeout = false;                // lift the 30 s write limit for this response

  Response() = default;
  Response(int s) : status(s) {}
  // The bytes sent for an in-memory body, whichever member holds them.
  std::string_view Body() const {
    if (static_body) return *static_body;
    if (shared_body) return *shared_body;
    return body;
  }
  static Response Text(int status, std::string_view text, std::string_view content_type = "text/plain; charset=utf-8");
};

// Code and French message of the errors the HTTP layer and the router answer
// by themselves (400, 404, 405, 408, 413, 416, 431); empty for other statuses.
struct StatusError {
  std::string_view code, message;
};
StatusError HTTPStatusError(int status);
// The API's error envelope for such a status, as httpx::WriteError writes it:
// {"error":{"code":"...","message":"..."}} and a line feed. Empty for other statuses.
std::string HTTPErrorEnvelope(int status);

using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace korvel::http
