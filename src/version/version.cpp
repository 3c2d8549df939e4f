#include "version/version.hpp"

#ifndef KORVEL_CHANNEL
#define KORVEL_CHANNEL "stable"
#endif

namespace korvel::version {

namespace {

// The version text sits once in the executable, behind a marker, and is read
// from there at run time (never folded into the code that uses it): a copy of
// a built program can be stamped with another version of the same length,
// which is how the update tests make a "newer" release without a second build.
constexpr char kVersionSlot[] = "korvel-version:0.8.11";
constexpr size_t kMarkerSize = sizeof("korvel-version:") - 1;

}  // namespace

// Defined once here so every part of the program sees the channel this
// library was built with.
const std::string_view Channel = KORVEL_CHANNEL;
const std::string_view Version(kVersionSlot + kMarkerSize, sizeof(kVersionSlot) - 1 - kMarkerSize);

bool IsDev() { return IsDevChannel(Channel); }

}  // namespace korvel::version
