#pragma once
// The session cookie: its name per build channel and the Set-Cookie values
// that set and clear it.
#include <string>
#include <string_view>

namespace korvel::auth {

inline constexpr int kSessionCookieMaxAge = 31536000;  // 365 days, in seconds

// "kr_session", or "kr_session_dev" on the dev channel (so both builds can be
// paired in one browser without overwriting each other's cookie).
std::string cookieNameForChannel(std::string_view channel);
// The cookie name of this build.
const std::string& SessionCookieName();

// Set-Cookie value carrying the raw session token for 365 days.
std::string SessionCookie(std::string_view token, bool secure);
// Set-Cookie value that makes the browser drop the cookie at once.
std::string ClearSessionCookie(bool secure);

}  // namespace korvel::auth
