#pragma once
// Reads the console QR code back: its half-block text becomes an image that
// zbarimg decodes.
#include <string>

namespace korvel::testing {

// The QR lines (with or without text around them: only lines made of the four
// glyphs count) as a PGM image file at path, light modules white.
bool WriteConsoleQRImage(const std::string& text, const std::string& path);
// What zbarimg reads from the image at path; empty when it finds nothing.
std::string ZbarDecode(const std::string& path);

}  // namespace korvel::testing
