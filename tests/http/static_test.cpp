/*
 * Checks how file content becomes an HTTP response. Table-driven cases send hand-built requests to
 * ServeContent, which works on bytes in memory, and to ServeFile, which takes a path and answers
 * with an open handle, an offset and a length instead of a body. Both are checked for content
 * types, conditional headers and ranges. The later tests change the folder between calls, so the
 * order of their statements is part of what they test.
 */
#include "http/static.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "storage/storage.hpp"
#include "support/temp_dir.hpp"

namespace korvel::http {
namespace {

// Whole seconds, since an HTTP date holds nothing finer; the exact comparisons below rely on that.
constexpr int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

Request get(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.target = r.path = "/file.js";
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

// A response holds its bytes either behind static_body or in body; the cases compare the content
// without caring which one was used.
std::string bodyOf(const Response& r) { return r.static_body ? std::string(*r.static_body) : r.body; }

TEST(Static, ContentTypes) {
  EXPECT_EQ(ContentTypeFor("manifest.webmanifest"), "application/manifest+json");
  // The extension is matched without regard to case.
  EXPECT_EQ(ContentTypeFor("assets/app-abc.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("index.html"), "text/html; charset=utf-8");
  // The only dot belongs to the folder, so the name has no extension and the answer is empty
  // rather than some default type.
  EXPECT_EQ(ContentTypeFor("a.b/noext"), "");
  EXPECT_EQ(ContentTypeFor("icon-192.png"), "image/png");
}

TEST(Static, HttpDatesRoundTrip) {
  EXPECT_EQ(FormatHTTPDate(kMtime), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(ParseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT"), kMtime);
  // The three date forms that HTTP recipients accept must all give the same second; in this one
  // the two-digit year 23 has to be read as 2023.
  EXPECT_EQ(ParseHTTPDate("Tuesday, 14-Nov-23 22:13:20 GMT"), kMtime);
  EXPECT_EQ(ParseHTTPDate("Tue Nov 14 22:13:20 2023"), kMtime);
  // Text that is no date gives a false result, which a caller can tell apart from any time.
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

// Runs each conditional or range header through ServeContent against the same ten bytes, with the
// status, body and Content-Range that must come out.
TEST(Static, ConditionalRequestsAndRanges) {
  // Each digit equals its own offset, so a partial body shows which bytes were taken: bytes=2-5
  // gives 2345.
  const std::string data = "0123456789";
  const std::string etag = ContentETag(data);
  const std::string date = FormatHTTPDate(kMtime);
  // Ten seconds before the content's time, so the content counts as changed since:
  // If-Modified-Since then gives the full 200, and If-Unmodified-Since fails with 412.
  const std::string older = FormatHTTPDate(kMtime - 10);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"plain", {}, "GET", 200, data, ""},
      {"etag match", {{"If-None-Match", etag}}, "GET", 304, "", ""},
      {"weak etag match", {{"If-None-Match", "W/" + etag}}, "GET", 304, "", ""},
      {"etag in list", {{"If-None-Match", "\"x\", " + etag}}, "GET", 304, "", ""},
      {"etag mismatch", {{"If-None-Match", "\"other\""}}, "GET", 200, data, ""},
      {"etag match on POST", {{"If-None-Match", etag}}, "POST", 412, "", ""},
      {"not modified since", {{"If-Modified-Since", date}}, "GET", 304, "", ""},
      {"modified since", {{"If-Modified-Since", older}}, "GET", 200, data, ""},
      // If-None-Match wins over If-Modified-Since.
      {"none-match beats ims", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", date}}, "GET", 200, data, ""},
      {"if-match fails", {{"If-Match", "\"x\""}}, "GET", 412, "", ""},
      {"unmodified since fails", {{"If-Unmodified-Since", older}}, "GET", 412, "", ""},
      {"range", {{"Range", "bytes=2-5"}}, "GET", 206, "2345", "bytes 2-5/10"},
      {"open range", {{"Range", "bytes=7-"}}, "GET", 206, "789", "bytes 7-9/10"},
      {"suffix range", {{"Range", "bytes=-3"}}, "GET", 206, "789", "bytes 7-9/10"},
      {"range past end clipped", {{"Range", "bytes=8-100"}}, "GET", 206, "89", "bytes 8-9/10"},
      {"several ranges give all", {{"Range", "bytes=0-1,4-5"}}, "GET", 200, data, ""},
      {"unsatisfiable", {{"Range", "bytes=10-"}}, "GET", 416, "invalid range: failed to overlap", "bytes */10"},
      {"malformed range", {{"Range", "bytes=5-2"}}, "GET", 416, "invalid range", ""},
      {"not bytes", {{"Range", "pages=1-2"}}, "GET", 416, "invalid range", ""},
      {"if-range etag matches", {{"Range", "bytes=0-0"}, {"If-Range", etag}}, "GET", 206, "0", "bytes 0-0/10"},
      {"if-range stale ignores range", {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}}, "GET", 200, data, ""},
      {"if-range date", {{"Range", "bytes=0-0"}, {"If-Range", date}}, "GET", 206, "0", "bytes 0-0/10"},
      {"head", {}, "HEAD", 200, data, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base stands for headers chosen by the caller; they must survive every outcome, 304, 412
    // and 416 included.
    Response base;
    base.headers.Set("Cache-Control", "no-cache");
    Response res = ServeContent(get(c.headers, c.method), base, "file.js", data, kMtime, etag);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(bodyOf(res), c.body);
    EXPECT_EQ(res.headers.Get("Content-Range"), c.contentRange);
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-cache");
    // A 206 carries the ETag of the whole content, not of the part sent, so that a client can use
    // it in If-Range for the next part.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
      EXPECT_EQ(res.headers.Get("ETag"), etag);
      EXPECT_EQ(res.headers.Get("Last-Modified"), date);
      EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes");
    }
    // A 304 has no body to describe, so the type is dropped, but the ETag stays to identify the
    // copy the client already holds.
    if (c.status == 304) {
      EXPECT_FALSE(res.headers.Has("Content-Type"));
      EXPECT_EQ(res.headers.Get("ETag"), etag);
    }
  }
}

// Served files keep their descriptor for the next request, but only while the
// path names the same unchanged file: a replaced, rewritten or removed file is
// never answered from the old descriptor.
TEST(Static, ServeFileNeverAnswersFromAStaleDescriptor) {
  testing::TempDir dir;
  auto p = dir.Write("001.jpg", "first version");
  // Reads through the handle and not the path, so the text shows which file the descriptor really
  // refers to. pread takes an explicit offset and leaves the descriptor's own position alone.
  auto read = [&](const Response& res) {
    EXPECT_TRUE(res.file);
    // EXPECT does not stop the test, and ASSERT cannot be used in a lambda that returns a value,
    // so this return keeps an empty file from being dereferenced.
    if (!res.file) return std::string();
    std::string out(res.file->length, '\0');
    EXPECT_EQ(::pread(res.file->handle->fd(), out.data(), out.size(), static_cast<off_t>(res.file->offset)),
              static_cast<ssize_t>(out.size()));
    return out;
  };
  EXPECT_EQ(read(ServeFile(get({}), p.string())), "first version");
  // Nothing changed since the first call, so this one may use the kept descriptor and must give
  // the same text.
  EXPECT_EQ(read(ServeFile(get({}), p.string())), "first version");

  // Replaced by another file of the same size (a rename over it, as downloads do).
  auto tmp = dir.Write("tmp.jpg", "other version");
  // Both texts are 13 bytes long, so the size alone cannot reveal the swap.
  std::filesystem::rename(tmp, p);
  EXPECT_EQ(read(ServeFile(get({}), p.string())), "other version");

  // Rewritten in place with a different length.
  dir.Write("001.jpg", "third, longer version");
  // The text grows from 13 to 21 bytes; a length remembered from the earlier answer would cut it
  // after "third, longer".
  EXPECT_EQ(read(ServeFile(get({}), p.string())), "third, longer version");

  std::filesystem::remove(p);
  // A descriptor opened earlier could still read the removed file, so the 404 shows that the path
  // itself is checked on each call.
  EXPECT_EQ(ServeFile(get({}), p.string()).status, 404);
}

TEST(Static, ServeFileStreamsFromAnOpenHandle) {
  testing::TempDir dir;
  // The literal is split because a hex escape takes in every hex digit after it, and abcdef would
  // be read as part of the last one. The three leading bytes put the letter a at offset 3, so
  // bytes=3-5 is abc.
  auto p = dir.Write("page.jpg",
                     "\xFF\xD8\xFF"
                     "abcdefgh");
  auto noext = dir.Write("blob", "\x89PNG\r\n\x1A\nrest");

  Response res = ServeFile(get({{"Range", "bytes=3-5"}}), p.string());
  EXPECT_EQ(res.status, 206);
  ASSERT_TRUE(res.file);
  EXPECT_EQ(res.file->offset, 3u);
  EXPECT_EQ(res.file->length, 3u);
  ASSERT_TRUE(res.file->handle);
  EXPECT_EQ(res.headers.Get("Content-Type"), "image/jpeg");
  // The content travels only through the handle; nothing is copied into the body.
  EXPECT_TRUE(res.body.empty());

  // The open handle keeps serving the file after it is removed from the folder.
  std::filesystem::remove(p);
  char buf[3];
  ASSERT_EQ(::pread(res.file->handle->fd(), buf, 3, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");

  // This name has no extension, so the type has to come from the PNG signature at the start of the
  // file.
  Response sniffed = ServeFile(get({}), noext.string());
  EXPECT_EQ(sniffed.headers.Get("Content-Type"), "image/png");

  // A caller's Content-Type wins.
  Response typed;
  typed.headers.Set("Content-Type", "image/webp");
  EXPECT_EQ(ServeFile(get({}), noext.string(), typed).headers.Get("Content-Type"), "image/webp");

  Response missing = ServeFile(get({}), (dir / "nope.jpg").string());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_FALSE(missing.file);
  EXPECT_EQ(ServeFile(get({}), dir.Str()).status, 404);  // a folder is not a file

  auto stat = std::filesystem::last_write_time(noext);
  (void)stat;
  // Sends the file's own Last-Modified back. The header has whole seconds while a file system may
  // keep fractions, so the comparison must ignore fractions or the file would look newer than its
  // own date.
  Response lm = ServeFile(get({}), noext.string());
  auto ims = lm.headers.Get("Last-Modified");
  ASSERT_FALSE(ims.empty());
  EXPECT_EQ(ServeFile(get({{"If-Modified-Since", std::string(ims)}}), noext.string()).status, 304);
}

// Library files: a FIFO named like a page answers 404 at once (never a
// blocked worker), and with the library given, a link that leads out of it
// answers 404 without being opened for the response, even once an
// unconfined call has served that path.
TEST(Static, ServeFileOnlyRegularFilesInsideTheLibrary) {
  testing::TempDir dir;
  dir.Write("library/S/ch1/001.jpg",
            "\xFF\xD8\xFF"
            "page");
  dir.Write("outside/passwd", "root:x:0:0");
  namespace fs = std::filesystem;
  const fs::path L = dir / "library";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((L / "S/ch1/002.jpg").c_str(), 0644), 0);
  // A relative target is resolved from the link's own folder, so this one stays inside the
  // library.
  fs::create_symlink("001.jpg", L / "S/ch1/003.jpg");
  fs::create_symlink(dir / "outside/passwd", L / "S/ch1/004.jpg");
  auto lib = storage::Storage::New(L.string());
  ASSERT_TRUE(lib);

  // Runs the call on another thread so that a blocked open is reported after 10 seconds instead of
  // hanging the test run.
  auto serve = [&](const std::string& rel, const storage::Storage* inside) {
    auto f = std::async(std::launch::async, [&] { return ServeFile(get({}), (L / rel).string(), {}, inside); });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << rel << " blocked";
      // A future from std::async waits for its task when destroyed, so leaving normally would hang
      // on the blocked call; the process has to end here.
      std::quick_exit(1);
    }
    return f.get();
  };
  // The rows run in order and the last two depend on it: 004.jpg is first served without the
  // library, then asked for with it, and the earlier success must not carry over.
  struct Case {
    std::string rel;
    bool confined;
    int status;
  };
  const Case cases[] = {
      {"S/ch1/001.jpg", true, 200},  {"S/ch1/003.jpg", true, 200},   // a link inside is fine
      {"S/ch1/002.jpg", true, 404},  {"S/ch1/002.jpg", false, 404},  // FIFO
      {"S/ch1/004.jpg", false, 200},                                 // no library given: plain file serving
      {"S/ch1/004.jpg", true, 404},                                  // ... but never from the library
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + (c.confined ? " in the library" : ""));
    Response res = serve(c.rel, c.confined ? &*lib : nullptr);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 404) {
      EXPECT_FALSE(res.file);
      EXPECT_EQ(res.body, "404 page not found");
    }
  }
  // A page served, then replaced by a link out: the remembered descriptor is not used.
  EXPECT_EQ(serve("S/ch1/001.jpg", &*lib).status, 200);
  fs::remove(L / "S/ch1/001.jpg");
  fs::create_symlink(dir / "outside/passwd", L / "S/ch1/001.jpg");
  // The link leads to a readable regular file, so only the place it leads to can be the reason for
  // the 404.
  Response swapped = serve("S/ch1/001.jpg", &*lib);
  EXPECT_EQ(swapped.status, 404);
  EXPECT_FALSE(swapped.file);
}

}  // namespace
}  // namespace korvel::http
