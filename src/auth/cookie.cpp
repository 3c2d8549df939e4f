/*
 * Builds the session cookie's name and its Set-Cookie values. Setting and clearing share the name
 * and Path=/, because a browser replaces or drops a stored cookie only when those match.
 */
#include "auth/cookie.hpp"

#include <fmt/format.h>

#include "version/version.hpp"

namespace korvel::auth {

std::string cookieNameForChannel(std::string_view channel) {
  return version::IsDevChannel(channel) ? "kr_session_dev" : "kr_session";
}

const std::string& SessionCookieName() {
  // Computed on the first call, then shared by reference.
  static const std::string name = cookieNameForChannel(version::Channel);
  return name;
}

std::string SessionCookie(std::string_view token, bool secure) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly;{} SameSite=Lax", SessionCookieName(), token,
                     kSessionCookieMaxAge, secure ? " Secure;" : "");
}

std::string ClearSessionCookie(bool secure) {
  return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly;{} SameSite=Lax", SessionCookieName(), secure ? " Secure;" : "");
}

}  // namespace korvel::auth
