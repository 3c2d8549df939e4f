#include "downloader/page_image.hpp"

#include <gtest/gtest.h>

#include "samples.hpp"
#include "support/temp_dir.hpp"

namespace korvel::downloader {
namespace {

using testing::SampleImage;

std::string bytes(std::initializer_list<int> b, std::string_view tail = {}) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s + std::string(tail);
}

// What a page's bytes are taken for, and what is refused.
TEST(PageImage, FormatsAcceptedAndRefused) {
  struct Case {
    std::string name;
    std::string head;
    std::string format;  // empty: refused
    std::string error;   // part of the refusal
  };
  const std::string ftyp = bytes({0, 0, 0, 0x1c}, "ftyp");
  const Case cases[] = {
      {"jpeg", SampleImage(".jpg"), "jpeg", ""},
      {"png", SampleImage(".png"), "png", ""},
      {"webp", SampleImage(".webp"), "webp", ""},
      {"gif", SampleImage(".gif"), "gif", ""},
      {"tiff", SampleImage(".tif"), "tiff", ""},
      {"avif brand", ftyp + "avif" + std::string(16, '\0'), "avif", ""},
      {"heif brand msf1", ftyp + "msf1" + std::string(16, '\0'), "heic", ""},
      {"video brand", ftyp + "isom" + std::string(16, '\0'), "", "format non reconnu"},
      {"jpeg xl codestream", bytes({0xFF, 0x0A}, std::string(30, 'x')), "jxl", ""},
      {"jpeg xl container", bytes({0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}), "jxl", ""},
      {"jpeg 2000 file", bytes({0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}), "jp2", ""},
      {"jpeg 2000 codestream", bytes({0xFF, 0x4F, 0xFF, 0x51}, "rest"), "jp2", ""},
      // A document that can carry scripts is never a page, however it is served.
      {"svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)", "", "format non reconnu"},
      {"svg behind xml", R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg"/>)", "", "format non reconnu"},
      // Icons are not among the page formats the library lists.
      {"ico", bytes({0, 0, 1, 0, 1, 0, 16, 16}, std::string(24, '\0')), "", "format non reconnu"},
      {"html error page", "<!DOCTYPE html><html><body>Not found</body></html>", "", "format non reconnu"},
      {"jpeg magic without a frame", bytes({0xFF, 0xD8, 0xFF, 0xE0}), "", "format non reconnu"},
      {"empty", "", "", "fichier vide ou illisible"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fromFile : {false, true}) {
      SCOPED_TRACE(fromFile ? "file" : "bytes");
      auto r = fromFile ? ValidateImage(dir.Write(c.name, c.head).string()) : DetectPageFormat(c.head);
      if (c.format.empty()) {
        ASSERT_FALSE(r) << r->name;
        EXPECT_EQ(r.error().message, "not a valid image: " + c.error);
      } else {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->name, c.format);
      }
    }
  }
  auto missing = ValidateImage((dir / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "not a valid image: fichier vide ou illisible");
}

TEST(PageImage, FileNameFollowsTheRealFormat) {
  const PageFormat jpeg{"jpeg", ".jpg"}, png{"png", ".png"}, webp{"webp", ".webp"};
  struct Case {
    int index;
    std::string url;
    PageFormat format;
    std::string name;
  };
  const Case cases[] = {
      {0, "http://h/p/1", jpeg, "0001.jpg"},                  // no extension: the format's own
      {11, "http://h/p/12", png, "0012.png"},                 // no extension, not a JPEG
      {2, "http://h/p/3.webp", webp, "0003.webp"},            // agrees: kept
      {3, "http://h/p/4.jpeg", jpeg, "0004.jpeg"},            // another name of the same format: kept
      {4, "http://h/p/5.JPG", jpeg, "0005.jpg"},              // kept, lower case
      {5, "http://h/p/6.jpg", png, "0006.png"},               // a PNG served as .jpg is stored as what it is
      {6, "http://h/p/7.jpeg?size=large", jpeg, "0007.jpg"},  // no extension by the URL's rule
      {7, "http://h/a.b/8", png, "0008.png"},                 // a dot before the last separator is no extension
      {9998, "http://h/p/x.gif", png, "9999.png"},
      {9999, "http://h/p/x.png", png, "10000.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(PageFileName(c.index, c.url, c.format), c.name);
  }
  EXPECT_EQ(URLExtension("http://h/p/1.webp"), ".webp");
  EXPECT_EQ(URLExtension("http://h/p\\1.png"), ".png");
  EXPECT_EQ(URLExtension("http://h/p/1.jpeg?size=large"), "");
  EXPECT_EQ(URLExtension("http://h/p.d/1"), "");
}

}  // namespace
}  // namespace korvel::downloader
