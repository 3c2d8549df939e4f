#pragma once
// The image check of a downloaded page: which image format a file really
// holds, so that an error page served with status 200 never enters the
// library and every page file carries the extension of its real format.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace korvel::downloader {

// A format the library shows as a page.
struct PageFormat {
  std::string_view name;       // "jpeg", "png", "gif", "webp", "bmp", "tiff", "avif", "heic", "jxl", "jp2"
  std::string_view extension;  // the file extension given to it, with the dot
};

// The format of a page from its first bytes: those whose header our own
// readers decode (JPEG, PNG, GIF, WebP, BMP, TIFF), then AVIF/HEIF, JPEG XL
// and JPEG 2000 by signature. SVG (a document that can carry scripts) and
// anything else are refused: "not a valid image: format non reconnu", or
// "not a valid image: fichier vide ou illisible" for no bytes at all.
Result<PageFormat> DetectPageFormat(std::string_view head);
// The same for a file (its first 4 KiB).
Result<PageFormat> ValidateImage(const std::string& path);

// The extension a page URL announces: from the last "." after the last "/"
// or "\" to the end, when there is one of at most 5 characters (dot
// included); empty otherwise ("x.jpeg?size=large" announces none).
std::string URLExtension(std::string_view url);

// The page file name: index + 1 on at least four digits, then the URL's
// extension when it names the detected format (".jpeg" stays ".jpeg"), else
// the format's own (a PNG behind ".jpg" becomes ".png").
std::string PageFileName(int index, std::string_view url, const PageFormat& format);

}  // namespace korvel::downloader
