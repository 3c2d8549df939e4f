#pragma once
// The build channel and the program version. The channel is fixed at build
// time (cmake -DKORVEL_CHANNEL=dev); only the exact text "dev" selects the
// development values, anything else behaves as "stable".
#include <string_view>

namespace korvel::version {

extern const std::string_view Channel;
// Read from one marked place of the executable (see version.cpp).
extern const std::string_view Version;

// True on the dev channel (of this build, or of the channel given).
bool IsDev();
constexpr bool IsDevChannel(std::string_view channel) { return channel == "dev"; }

}  // namespace korvel::version
