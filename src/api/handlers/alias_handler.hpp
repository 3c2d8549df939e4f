#pragma once
// The public alias: a short name claimed on the short-link service, whose link
// then forwards to this server's tailnet address. Claimed when the owner picks
// it, claimed again at every start (the address may have moved), released when
// the owner changes or clears it. Every call carries this installation's
// secret, made once and kept in the settings.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/types.hpp"
#include "util/context.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::repository {
class SettingsRepository;
}
namespace korvel::httpclient {
class Client;
}

namespace korvel::handlers {

struct AliasOptions {
  // Base address of the short-link service; empty: the alias is off.
  std::string service_url;
  // Test setting: a loopback http:// service (redirects are then not followed).
  bool allow_loopback_http = false;
  // Tailscale's tailnet DNS suffix: only such an address gets an alias.
  std::string tailnet_suffix = "ts.net";
};

// 3 to 32 lower-case letters, digits and hyphens, not starting with a hyphen.
bool ValidAlias(std::string_view alias);

class AliasHandler {
 public:
  AliasHandler(std::shared_ptr<repository::SettingsRepository> settings, std::shared_ptr<util::Logger> log,
               std::string public_base_url, AliasOptions opts);
  ~AliasHandler();

  // GET /api/v1/remote/alias
  http::Response Get(http::Request& r);
  // PUT /api/v1/remote/alias {"alias": "..."}; an empty alias clears it.
  http::Response Update(http::Request& r);
  // Claims the stored alias again for the current address; once, at start.
  void Refresh(const util::Context& ctx);

  // Whether the public base URL may get an alias (and the service is set).
  bool Eligible() const;

 private:
  Result<std::string> secret(const util::Context& ctx);
  Result<void> claim(const util::Context& ctx, const std::string& alias, const std::string& secret);
  void release(const util::Context& ctx, const std::string& alias);
  std::string serviceBase() const;

  std::shared_ptr<repository::SettingsRepository> settings_;
  std::shared_ptr<util::Logger> log_;
  const std::string public_base_url_;
  const AliasOptions opts_;
  std::unique_ptr<httpclient::Client> client_;
  // Two first claims at once must not make two secrets.
  std::mutex secret_mu_;
};

}  // namespace korvel::handlers
