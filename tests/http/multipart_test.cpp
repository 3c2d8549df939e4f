/*
 * Checks the multipart reader by feeding it hand-built bodies through small BodyReader fakes.
 * Bodies are put together from part() and closing(), which share the boundary kB, and readAll()
 * drains them part by part into memory or passes on the first error. The same body is read with
 * many combinations of network step and buffer size, because a delimiter may be split at any byte.
 * The last test goes through SaveFormFile instead and looks at what is left on disk.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace korvel::http {
namespace {

// Hands out the body a few bytes at a time, as a slow network would.
class TrickleReader : public BodyReader {
 public:
  // The step must be at least 1: with 0 the first read would return nothing and look like the end
  // of the body.
  TrickleReader(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The smallest of the caller's room, the step and what is left. Once everything is handed out
    // this is 0, which marks the end of the body.
    size_t k = std::min({n, step_, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  // An owned copy, so a test can pass a temporary built from part() and closing().
  std::string s_;
  size_t step_, pos_ = 0;
};

// Fails on the first read, to show how an error of the transport comes out of the parser.
class FailingReader : public BodyReader {
 public:
  Result<size_t> Read(char*, size_t) override { return Errorf("connection reset"); }
};

const std::string kB = "XyZ123";

// One part from its boundary line to the line break after its data. That last break belongs to the
// next delimiter and not to the data, so another part or closing() must follow directly. An empty
// filename leaves the attribute out, which makes a plain field. Names go in unescaped, backslashes
// included.
std::string part(std::string_view name, std::string_view filename, std::string_view data) {
  std::string s = "--" + kB + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
  if (!filename.empty()) s += "; filename=\"" + std::string(filename) + "\"";
  s += "\r\nContent-Type: application/octet-stream\r\n\r\n";
  s += data;
  s += "\r\n";
  return s;
}
std::string closing() { return "--" + kB + "--\r\n"; }

struct Collected {
  std::string name, filename, data;
};

// Reads each part until a read gives 0, then asks for the next one; an empty answer from NextPart
// ends the list. TRY returns the first error at once, so parts gathered before it are dropped.
Result<std::vector<Collected>> readAll(BodyReader& body, size_t readSize) {
  MultipartReader mr(body, kB);
  std::vector<Collected> out;
  while (true) {
    auto p = TRY(mr.NextPart());
    if (!p) return out;
    Collected c{p->name, p->filename, {}};
    std::string buf(readSize, '\0');
    while (true) {
      size_t n = TRY(mr.Read(buf.data(), buf.size()));
      if (n == 0) break;
      c.data.append(buf.data(), n);
    }
    out.push_back(std::move(c));
  }
}

TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(*MultipartReader::Boundary("multipart/form-data; boundary=abc"), "abc");
  // The media type and the parameter name match in any case, and a semicolon inside quotes belongs
  // to the value.
  EXPECT_EQ(*MultipartReader::Boundary("Multipart/Form-Data; charset=x; BOUNDARY=\"a b;c\""), "a b;c");
  for (std::string_view bad : {"application/json", "multipart/form-data", "multipart/form-data; boundary=",
                               "multipart/form-data; boundary=\"open", "multipart/mixed; boundary=x"}) {
    SCOPED_TRACE(bad);
    auto b = MultipartReader::Boundary(bad);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, ErrorKind::Invalid);
    EXPECT_TRUE(b.error().message.starts_with("multipart: "));
  }
}

TEST(Multipart, PartsAreTheSameWhateverTheReadSizes) {
  // Data holding near-misses of the delimiter must come through untouched.
  std::string tricky = "a\r\n--XyZ12\r\n-\r\n--XyZ124 not it\r\n";
  std::string big(300000, 'q');
  // A lone carriage return starts like a delimiter but is data, here far inside a large part.
  big[123456] = '\r';
  std::string body = "preamble to skip\r\n" + part("title", "", "Un titre") +
                     part("archive", "C:\\dl\\One Piece.cbz", tricky) + part("empty", "", "") +
                     part("big", "b.bin", big) + closing() + "epilogue";
  // Steps 1 and 7 are shorter than the 8 characters of the dashes and kB, so a boundary never
  // arrives in a single read.
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, body.size()}) {
    for (size_t readSize : {size_t{1}, size_t{5}, size_t{65536}}) {
      if (step == 1 && readSize == 65536) continue;
      SCOPED_TRACE(::testing::Message() << "step " << step << " read " << readSize);
      TrickleReader r(body, step);
      auto parts = readAll(r, readSize);
      ASSERT_TRUE(parts) << parts.error().message;
      ASSERT_EQ(parts->size(), 4u);
      EXPECT_EQ((*parts)[0].name, "title");
      EXPECT_EQ((*parts)[0].data, "Un titre");
      EXPECT_EQ((*parts)[1].filename, "One Piece.cbz");  // only the base name
      EXPECT_EQ((*parts)[1].data, tricky);
      EXPECT_EQ((*parts)[2].data, "");
      EXPECT_EQ((*parts)[3].data, big);
    }
  }
}

TEST(Multipart, MalformedBodiesGiveClearErrors) {
  struct Case {
    std::string name, body, error;
  } cases[] = {
      {"empty body", "", "multipart: no boundary found in body"},
      {"no boundary", "just some text\r\n", "multipart: no boundary found in body"},
      {"cut in headers", "--" + kB + "\r\nContent-Disposition: form-data; name=\"a\"",
       "multipart: unexpected end of body"},
      {"cut in data", part("a", "", "data").substr(0, 106), "multipart: unexpected end of body"},
      {"no closing boundary", part("a", "", "data"), "multipart: unexpected end of body"},
      {"junk after boundary", "--" + kB + "junk\r\n\r\nx\r\n" + closing(), "multipart: malformed boundary line"},
      {"header without colon", "--" + kB + "\r\nbroken header\r\n\r\nx\r\n" + closing(),
       "multipart: malformed part header"},
      {"folded header", "--" + kB + "\r\nA: b\r\n c\r\n\r\nx\r\n" + closing(), "multipart: malformed part header"},
      {"bad disposition", "--" + kB + "\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n" + closing(),
       "multipart: malformed Content-Disposition"},
      {"huge headers", "--" + kB + "\r\nX: " + std::string(20000, 'h') + "\r\n\r\nx\r\n" + closing(),
       "multipart: part headers too large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three bytes at a time, so boundary and header lines are split across reads in the failing
    // cases too.
    TrickleReader r(c.body, 3);
    auto parts = readAll(r, 1000);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().message, c.error);
    EXPECT_EQ(parts.error().kind, ErrorKind::Invalid);
  }
  // 1001 empty parts hold little data, so it is their number that is refused and not their size.
  std::string many;
  for (int i = 0; i < 1001; ++i) many += part("f", "", "");
  TrickleReader r(many + closing(), 65536);
  auto parts = readAll(r, 100);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().message, "multipart: too many parts");

  FailingReader f;
  auto e = readAll(f, 10);
  ASSERT_FALSE(e);
  // The reader's own message is kept behind a prefix that tells where it failed.
  EXPECT_EQ(e.error().message, "multipart: read body: connection reset");
}

TEST(Multipart, SaveFormFileStreamsTheFieldToDiskWithinTheLimit) {
  testing::TempDir dir;
  std::string payload(200000, 'z');
  Request r;
  r.headers.Set("Content-Type", "multipart/form-data; boundary=" + kB);
  TrickleReader body(
      part("note", "", "x") + part("archive", "", "not a file") + part("archive", "a.cbz", payload) + closing(), 999);
  r.body_reader = &body;
  auto dest = (dir / "up.zip").string();
  // The limit is inclusive: a payload of exactly 200000 bytes passes. The note field and the
  // archive field without a filename come first and must both be skipped.
  auto saved = SaveFormFile(r, "archive", dest, payload.size());
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->filename, "a.cbz");
  EXPECT_EQ(saved->size, payload.size());
  EXPECT_EQ(testing::ReadFile(dest), payload);

  // One byte over the limit: error, and no partial file left behind.
  TrickleReader body2(part("archive", "a.cbz", payload) + closing(), 4096);
  r.body_reader = &body2;
  // The file from the first save is still at dest here, so the check below also shows that a
  // failed save does not leave the earlier upload in place.
  auto over = SaveFormFile(r, "archive", dest, payload.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "multipart: part larger than 199999 bytes");
  EXPECT_FALSE(std::filesystem::exists(dest));

  // A buffered body works the same; a missing field is NotFound.
  r.body_reader = nullptr;
  // This part is a file but under another field name, so it does not count as a match.
  r.body = part("other", "o.cbz", "x") + closing();
  auto missing = SaveFormFile(r, "archive", dest, 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

  // The body is still the multipart one, so the refusal comes from the Content-Type alone.
  r.headers.Set("Content-Type", "application/json");
  EXPECT_EQ(SaveFormFile(r, "archive", dest, 100).error().kind, ErrorKind::Invalid);
}

}  // namespace
}  // namespace korvel::http
