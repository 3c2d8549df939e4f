/*
 * Answers two requests about Tailscale on this machine. Status takes the configured public
 * address, then asks the Tailscale command line for more only as far as needed, and turns the
 * findings into one state word plus the details known. Launch keeps no state and just starts a
 * browser page.
 */
#include "api/handlers/remote_access_handler.hpp"

#include <boost/json/object.hpp>

#include "api/handlers/auth_handler.hpp"
#include "httpx/json.hpp"
#include "procutil/process.hpp"
#include "remote/tailscale.hpp"

namespace korvel::handlers {

namespace {
// There is no Tailscale desktop app on Linux: its admin console in the browser stands in.
constexpr const char* kTailscaleAdmin = "https://login.tailscale.com/admin/machines";
}  // namespace

http::Response RemoteAccessHandler::Status(http::Request& r) {
  const bool ready = isRemotelyReachable(PublicBaseURL);
  auto info = remote::DetectTailscale(r.ctx);
  std::string state = "not_installed", dns;
  bool loggedIn = false;
  if (info.Installed) {
    auto status = remote::GetTailscaleStatus(r.ctx);
    // A failed status query and a stopped Tailscale both end as not_logged_in. Past this test the
    // state depends on the public address alone: ready if it is remotely reachable, no_serve if
    // not.
    if (!status || !status->Running) {
      state = "not_logged_in";
    } else {
      loggedIn = true;
      dns = status->DNSName;
      state = ready ? "ready" : "no_serve";
    }
  }
  boost::json::object body;
  body["ready"] = ready;
  body["state"] = state;
  body["installed"] = info.Installed;
  if (!info.Version.empty()) body["version"] = info.Version;
  body["logged_in"] = loggedIn;
  if (!dns.empty()) body["dns_name"] = dns;
  if (!PublicBaseURL.empty()) body["public_url"] = PublicBaseURL;
  body["can_launch_app"] = true;
  return httpx::WriteJSON(200, body);
}

http::Response RemoteAccessHandler::Launch(http::Request&) {
  if (!procutil::Start("xdg-open", {kTailscaleAdmin}))
    return httpx::WriteError(500, "launch_failed", "Impossible d'ouvrir Tailscale — lance-le depuis le menu Démarrer");
  return http::Response(204);
}

}  // namespace korvel::handlers
