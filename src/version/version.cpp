#include "version/version.hpp"

#ifndef KORVEL_CHANNEL
#define KORVEL_CHANNEL "stable"
#endif

namespace korvel::version {

// Defined once here so every part of the program sees the channel this
// library was built with.
const std::string_view Channel = KORVEL_CHANNEL;

bool IsDev() { return IsDevChannel(Channel); }

}  // namespace korvel::version
