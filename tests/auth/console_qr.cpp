/*
 * Turns QR text back into pixels and hands them to an external decoder. WriteConsoleQRImage splits
 * the text into lines, has glyphs() turn each into pairs of modules, stacks the pairs as two rows
 * and writes them enlarged as a binary PGM. ZbarDecode then runs zbarimg on that file, so the
 * image has to be written first.
 */
#include "console_qr.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace korvel::testing {

namespace {

// Each glyph is two modules, upper then lower; true is light.
bool glyphs(const std::string& line, std::vector<std::pair<bool, bool>>& out) {
  out.clear();
  // Steps by bytes: a space is one byte, each block glyph three in UTF-8.
  for (size_t i = 0; i < line.size();) {
    if (line[i] == ' ') {
      out.push_back({false, false});
      ++i;
    } else if (line.compare(i, 3, "█") == 0) {
      out.push_back({true, true});
      i += 3;
    } else if (line.compare(i, 3, "▀") == 0) {
      out.push_back({true, false});
      i += 3;
    } else if (line.compare(i, 3, "▄") == 0) {
      out.push_back({false, true});
      i += 3;
    } else {
      return false;
    }
  }
  return !out.empty();
}

}  // namespace

bool WriteConsoleQRImage(const std::string& text, const std::string& path) {
  std::vector<std::vector<bool>> rows;  // modules, true = light
  std::istringstream in(text);
  std::string line;
  std::vector<std::pair<bool, bool>> g;
  // The block glyphs share the prefix E2 96. Without that check a line of spaces would pass
  // glyphs() as a row of dark modules.
  while (std::getline(in, line)) {
    // A QR line holds at least one block glyph; blank lines do not count.
    if (line.find("\xe2\x96") == std::string::npos || !glyphs(line, g)) continue;
    std::vector<bool> up, down;
    for (auto [u, d] : g) {
      up.push_back(u);
      down.push_back(d);
    }
    rows.push_back(up);
    rows.push_back(down);
  }
  if (rows.empty()) return false;
  // Each module becomes 4 x 4 pixels: a line of 29 glyphs gives 116 pixels across and 8 down. The
  // first row sets the width; shorter rows are filled with black.
  const size_t scale = 4, w = rows[0].size() * scale, h = rows.size() * scale;
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << w << " " << h << "\n255\n";
  for (const auto& row : rows)
    for (size_t s = 0; s < scale; ++s)
      for (size_t x = 0; x < w; ++x) f.put(x / scale < row.size() && row[x / scale] ? char(255) : char(0));
  return static_cast<bool>(f);
}

std::string ZbarDecode(const std::string& path) {
  // --raw leaves out the symbol type that zbarimg otherwise prints before the data.
  std::string cmd = "zbarimg --raw -q '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace korvel::testing
