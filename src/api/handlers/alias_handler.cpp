/*
 * Lets the server claim a short alias at an alias service that points to its public address. The
 * settings hold the alias and a secret that is sent with each claim and release. Update checks the
 * request, gets or creates the secret, claims the new alias, releases the old one and only then
 * saves; Refresh repeats the claim with what is stored. Claims and releases both check the alias
 * and the service address before the secret is sent.
 */
#include "api/handlers/alias_handler.hpp"

#include <openssl/rand.h>

#include <array>
#include <chrono>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "api/handlers/json_body.hpp"
#include "httpclient/client.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "repository/settings_repository.hpp"
#include "remote/output.hpp"
#include "util/text.hpp"

namespace korvel::handlers {

namespace {

namespace json = boost::json;
namespace keys = repository::settings;
using httpx::Problem;

// Used for the connection and for the whole request alike.
constexpr std::chrono::seconds kServiceLimit{10};
// Also the size of randomHex's buffer, so it is the most that function can return.
constexpr size_t kSecretBytes = 32;

// Changes A to Z only, whatever the locale; other bytes pass through as they are.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The host of an absolute address, lower-cased; empty when unreadable.
std::string hostOf(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return {};
  return lowerASCII(u->host());
}

// https:// always; http:// only to a loopback host, and only when allowed.
bool serviceAddressAllowed(std::string_view url, bool allowLoopbackHTTP) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || u->host().empty()) return false;
  // https passes whatever the flag says; the flag matters only for the loopback case below.
  if (u->scheme_id() == boost::urls::scheme::https) return true;
  if (u->scheme_id() != boost::urls::scheme::http || !allowLoopbackHTTP) return false;
  const auto host = u->host();
  // Compares the whole host, so a longer name that merely begins with localhost is refused.
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

// Removes a single slash, so that appending "/api/alias" does not double it.
std::string withoutTrailingSlash(std::string s) {
  if (s.ends_with('/')) s.pop_back();
  return s;
}

Result<std::string> randomHex(size_t n) {
  std::array<unsigned char, kSecretBytes> b{};
  if (n > b.size() || RAND_bytes(b.data(), static_cast<int>(n)) != 1)
    return Errorf("read random bytes: RAND_bytes failed");
  return util::HexLower(b.data(), n);
}

}  // namespace

// Allows 3 to 32 characters of a-z, 0-9 and hyphen, not starting with a hyphen: "my-srv" and
// "srv-" pass, "ab" and "-srv" do not. None of these characters needs escaping in a URL path,
// which claim and release rely on. Capitals fail, so Update lower-cases first.
bool ValidAlias(std::string_view a) {
  if (a.size() < 3 || a.size() > 32) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(a.front())) return false;
  for (char c : a)
    if (!lowerOrDigit(c) && c != '-') return false;
  return true;
}

// A null log is replaced by a discarding one, so the methods use log_ without a check. The body
// reads opts_, since opts has been moved from by then.
AliasHandler::AliasHandler(std::shared_ptr<repository::SettingsRepository> settings, std::shared_ptr<util::Logger> log,
                           std::string public_base_url, AliasOptions opts)
    : settings_(std::move(settings)),
      log_(log ? std::move(log) : util::Logger::Discard()),
      public_base_url_(std::move(public_base_url)),
      opts_(std::move(opts)) {
  httpclient::Options o;
  o.timeout = kServiceLimit;
  o.connect_timeout = kServiceLimit;
  // The secret travels in the body: only over TLS, and a redirect may not
  // take it anywhere else in the clear. Loopback http:// is for tests, where
  // nothing is followed at all.
  o.https_only = !opts_.allow_loopback_http;
  if (opts_.allow_loopback_http) o.max_redirects = 0;
  client_ = std::make_unique<httpclient::Client>(o);
}

AliasHandler::~AliasHandler() = default;

bool AliasHandler::Eligible() const {
  if (opts_.service_url.empty() || opts_.tailnet_suffix.empty()) return false;
  const std::string host = hostOf(public_base_url_);
  // The added dot makes the suffix match whole labels: for "abc.example", "box.abc.example" passes
  // while "xabc.example" and "abc.example" itself do not. An unreadable public address gives an
  // empty host and so is not eligible.
  return host.ends_with("." + lowerASCII(opts_.tailnet_suffix));
}

std::string AliasHandler::serviceBase() const { return withoutTrailingSlash(opts_.service_url); }

namespace {

// The url key is left out when there is no alias or no service, so a reader of the answer cannot
// count on it.
json::object aliasResponse(const std::string& alias, const std::string& serviceBase, bool eligible) {
  json::object o;
  o["alias"] = alias;
  if (!alias.empty() && !serviceBase.empty()) o["url"] = serviceBase + "/l/" + alias;
  o["eligible"] = eligible;
  return o;
}

}  // namespace

http::Response AliasHandler::Get(http::Request& r) {
  auto stored = settings_->GetString(r.ctx, keys::kRemoteAlias, "");
  if (!stored) return httpx::Fail(r, *log_, stored.error(), Problem::AliasReadFailed);
  return httpx::WriteJSON(200, aliasResponse(*stored, serviceBase(), Eligible()));
}

http::Response AliasHandler::Update(http::Request& r) {
  auto body = JSONBody::Parse(r.body);
  std::string requested;
  if (!body || !body->String("alias", requested)) return httpx::Answer(Problem::InvalidBody);
  const std::string alias = lowerASCII(remote::TrimWhite(requested));

  auto stored = settings_->GetString(r.ctx, keys::kRemoteAlias, "");
  if (!stored) return httpx::Fail(r, *log_, stored.error(), Problem::AliasReadFailed);

  // An empty alias means giving up the current one. This comes before the service and address
  // checks, so it works even when those no longer hold. The setting is cleared whatever the
  // service answers to the release.
  if (alias.empty()) {
    if (!stored->empty()) release(r.ctx, *stored);
    if (auto w = settings_->SetString(r.ctx, keys::kRemoteAlias, ""); !w)
      return httpx::Fail(r, *log_, w.error(), Problem::AliasSaveFailed);
    return httpx::WriteJSON(200, aliasResponse("", serviceBase(), Eligible()));
  }

  if (!ValidAlias(alias)) return httpx::Answer(Problem::InvalidAlias);
  // Eligible is also false without a service address; testing that first gives the more exact
  // answer.
  if (opts_.service_url.empty()) return httpx::Answer(Problem::AliasServiceOff);
  if (!Eligible()) return httpx::Answer(Problem::NoRemoteAddress);

  auto key = secret(r.ctx);
  if (!key) return httpx::Fail(r, *log_, key.error(), Problem::AliasSecretFailed);

  // Claimed before it is saved, so a refused alias never reaches the settings.
  if (auto c = claim(r.ctx, alias, *key); !c) {
    const std::string& why = c.error().message;
    // claim puts the service's error code at the end of its message, and these searches depend on
    // that text.
    if (why.find("alias_taken") != std::string::npos || why.find("reserved_alias") != std::string::npos)
      return httpx::Answer(Problem::AliasTaken);
    log_->Warn("alias_claim_failed", {{"alias", alias}, {"error", why}});
    return httpx::Answer(Problem::AliasServiceUnavailable);
  }
  // The old alias goes only after the new one is held, so a failed claim leaves it in place.
  // Claiming the same alias again must not release it, as that would give up the claim just made.
  if (!stored->empty() && *stored != alias) release(r.ctx, *stored);
  if (auto w = settings_->SetString(r.ctx, keys::kRemoteAlias, alias); !w)
    return httpx::Fail(r, *log_, w.error(), Problem::AliasSaveFailed);
  log_->Info("alias_claimed", {{"alias", alias}});
  return httpx::WriteJSON(200, aliasResponse(alias, serviceBase(), Eligible()));
}

// Reads the secret directly instead of through secret(), so it never creates one: a stored alias
// without a secret is skipped. Failures are only logged.
void AliasHandler::Refresh(const util::Context& ctx) {
  if (!Eligible()) return;
  auto alias = settings_->GetString(ctx, keys::kRemoteAlias, "");
  if (!alias || alias->empty()) return;
  auto key = settings_->GetString(ctx, keys::kRemoteAliasSecret, "");
  if (!key || key->empty()) return;
  const std::string target = withoutTrailingSlash(public_base_url_);
  if (auto c = claim(ctx, *alias, *key); !c)
    log_->Warn("alias_refresh_failed", {{"alias", *alias}, {"error", c.error().message}});
  else
    log_->Info("alias_refreshed", {{"alias", *alias}, {"target", target}});
}

Result<std::string> AliasHandler::secret(const util::Context& ctx) {
  // Held across the read and the write, so two first claims at once cannot each create a secret
  // and overwrite the other's.
  std::lock_guard l(secret_mu_);
  auto stored = TRY(settings_->GetString(ctx, keys::kRemoteAliasSecret, ""));
  if (!stored.empty()) return stored;
  auto fresh = TRY(randomHex(kSecretBytes));
  // Saved before it is returned, so no claim goes out with a secret that was not kept.
  TRY(settings_->SetString(ctx, keys::kRemoteAliasSecret, fresh));
  return fresh;
}

Result<void> AliasHandler::claim(const util::Context& ctx, const std::string& alias, const std::string& secret) {
  // The alias goes into the service's paths: a stored one is checked again,
  // whatever wrote it.
  if (!ValidAlias(alias)) return Errorf("alias {:?} refused: not a valid alias", alias);
  const std::string base = serviceBase();
  // Checked before the request is built, so the secret is not sent to a refused address.
  if (!serviceAddressAllowed(base, opts_.allow_loopback_http))
    return Errorf("alias service address {:?} refused: only https:// is used", base);
  json::object body;
  body["alias"] = alias;
  body["secret"] = secret;
  body["target"] = withoutTrailingSlash(public_base_url_);
  httpclient::Request req;
  req.method = "POST";
  req.url = base + "/api/alias";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::serialize(body);
  req.max_body = 64 * 1024;
  auto resp = client_->Do(ctx, req);
  if (!resp) return Wrap(resp.error(), "claim alias");
  // Only 200 counts as success; any other status becomes an error.
  if (resp->status == 200) return {};
  // Stays empty when the body is not JSON or has no "error" string; the status is still reported.
  std::string code;
  boost::system::error_code ec;
  auto v = json::parse(resp->body, ec);
  if (!ec && v.is_object())
    if (auto* e = v.as_object().if_contains("error"); e && e->is_string()) code = std::string(e->as_string());
  return Errorf("alias service returned {}: {}", resp->status, code);
}

// Best effort: it returns nothing, and callers carry on whatever happens.
void AliasHandler::release(const util::Context& ctx, const std::string& alias) {
  if (!ValidAlias(alias)) {
    log_->Warn("alias_release_skipped", {{"detail", "the stored alias is not a valid alias"}});
    return;
  }
  const std::string base = serviceBase();
  if (!serviceAddressAllowed(base, opts_.allow_loopback_http)) return;
  // Only reads the secret, as a newly made one would not match an earlier claim.
  auto key = settings_->GetString(ctx, keys::kRemoteAliasSecret, "");
  if (!key || key->empty()) return;
  json::object body;
  body["secret"] = *key;
  httpclient::Request req;
  req.method = "DELETE";
  req.url = base + "/api/alias/" + alias;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::serialize(body);
  req.max_body = 64 * 1024;
  (void)client_->Do(ctx, req);  // the outcome does not matter: the old name simply lapses
}

}  // namespace korvel::handlers
