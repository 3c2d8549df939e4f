#pragma once
// The server's single handler: middleware chain, health check, the JSON API
// under /api/v1 with its guards, and the embedded web reader for every other path.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/handlers.hpp"
#include "http/router.hpp"
#include "http/types.hpp"
#include "util/embedded.hpp"
#include "util/log.hpp"

namespace korvel::app {

// suwayomiOrigin: the Suwayomi base URL, only used in the content security policy.
// The result carries each route's options for the server (http::Routes).
http::Routes NewRouter(std::shared_ptr<util::Logger> logger, std::string suwayomiOrigin, const api::Handlers& handlers);
// Same, serving webFiles as the web reader (tests use their own small set).
// A set without index.html counts as not openable: frontend_embed_failed is
// logged and unmatched paths get the plain 404.
http::Routes NewRouter(std::shared_ptr<util::Logger> logger, std::string suwayomiOrigin, const api::Handlers& handlers,
                       std::span<const util::EmbeddedFile> webFiles);

// The pieces of the chain, in the order NewRouter applies them.

// From a loopback peer (a local proxy or the tunnel), remote_addr becomes the
// last X-Forwarded-For entry (the one the local proxy appended) when it is an
// IP address, else the Cf-Connecting-Ip address the tunnel's edge set; a
// request that carries a forwarding header but names no usable address gets
// the shared key "forwarded", never this computer's own. Any other peer could
// name its own address: its headers are ignored. Earlier entries, X-Real-IP
// and True-Client-IP are the client's own claims. peer_addr is never changed.
http::Middleware RealClientAddress();
// An exception escaping the handler becomes an empty 500; the message goes to stderr.
http::Middleware Recoverer(std::shared_ptr<util::Logger> logger);
// Under /api/v1: the plain-text errors of the router and of file serving
// (400, 413, 416, ...) become the API's JSON error envelope. The plain 404 of
// an unknown path or a missing file and the empty 405 are kept as they are.
http::Middleware APIErrors();
// X-Content-Type-Options, Referrer-Policy, X-Frame-Options and the content
// security policy on every response.
http::Middleware SecurityHeaders(std::string suwayomiOrigin);
std::string ContentSecurityPolicy(std::string_view suwayomiOrigin);

// The web reader: files by name, index.html for client-side routes, a plain
// 404 under /api/. Cache-Control comes from the requested name.
http::Handler spaHandler(std::span<const util::EmbeddedFile> files);

// The web reader files built into the program (empty when the build had none).
std::span<const util::EmbeddedFile> EmbeddedWebFiles();

}  // namespace korvel::app
