/*
 * Translates HTTP requests into calls on the Suwayomi gateway and turns the results into JSON or
 * problem answers. UpdateSettings checks the whole body before it writes anything and ends in
 * GetSettings, so its reply is read back from the gateway instead of echoed from the request. The
 * handler itself keeps nothing between requests but its gateway and logger.
 */
#include "api/handlers/suwayomi_handler.hpp"

#include <boost/json.hpp>

#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "source/suwayomi_gateway.hpp"
#include "util/log.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using httpx::Problem;

namespace {

json::array toArray(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// An empty optional means that the setting was not mentioned, which differs from false or from an
// empty list: {"enabled_languages": []} gives a filled optional with no entries, and
// UpdateSettings writes it.
struct SettingsPatch {
  std::optional<bool> show_adult_content;
  std::optional<std::vector<std::string>> enabled_languages;
};

// Both members optional; absent or null leaves that setting as it is.
std::optional<SettingsPatch> parsePatch(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  // With an error code, bad JSON is reported here instead of thrown. A body of plain null passes
  // and acts like {}: a patch that changes nothing.
  if (ec || !(v.is_object() || v.is_null())) return std::nullopt;
  SettingsPatch p;
  if (v.is_null()) return p;
  const auto& o = v.get_object();
  if (const auto* adult = o.if_contains("show_adult_content"); adult && !adult->is_null()) {
    // A wrong type refuses the whole patch, so a valid enabled_languages beside it is not saved
    // either.
    if (!adult->is_bool()) return std::nullopt;
    p.show_adult_content = adult->get_bool();
  }
  if (const auto* langs = o.if_contains("enabled_languages"); langs && !langs->is_null()) {
    if (!langs->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& x : langs->get_array()) {
      // One entry that is not a string refuses the list: ["en", 3] does not become ["en"].
      if (!x.is_string()) return std::nullopt;
      list.emplace_back(x.get_string());
    }
    p.enabled_languages = std::move(list);
  }
  return p;
}

}  // namespace

// The logger is stored as given and dereferenced on the failure paths, so the caller must pass
// one.
SuwayomiHandler::SuwayomiHandler(std::shared_ptr<source::SuwayomiGateway> gateway, std::shared_ptr<util::Logger> log)
    : gateway_(std::move(gateway)), log_(std::move(log)) {}

http::Response SuwayomiHandler::Status(http::Request& r) {
  auto s = gateway_->Status(r.ctx);
  json::object o;
  o["reachable"] = s.reachable;
  o["managed"] = s.managed;
  // An empty version is left out of the object rather than sent as "".
  if (!s.version.empty()) o["version"] = s.version;
  o["installed"] = s.installed;
  o["provisioning"] = s.provisioning;
  return httpx::WriteJSON(200, o);
}

http::Response SuwayomiHandler::Extensions(http::Request& r) {
  // Only the exact value 1 counts. Any other value, 0 included, falls back to the stored setting,
  // so the parameter can widen the list but cannot narrow it.
  bool includeAdult = r.Query("show_adult").value_or("") == "1";
  if (!includeAdult) {
    auto adult = gateway_->ShowAdultContent(r.ctx);
    // When the setting cannot be read the request fails, since there is then no basis for
    // including or hiding adult extensions.
    if (!adult) return httpx::Fail(r, *log_, adult.error(), Problem::SuwayomiSettingsReadFailed);
    includeAdult = *adult;
  }
  auto list = gateway_->ListExtensions(r.ctx, includeAdult);
  if (!list) return httpx::Fail(r, *log_, list.error(), Problem::ExtensionsListFailed);
  json::array extensions;
  for (const auto& e : list->extensions) {
    extensions.push_back(json::object{{"pkg_name", e.pkg_name},
                                      {"name", e.name},
                                      {"lang", e.lang},
                                      {"version_name", e.version_name},
                                      {"icon_url", e.icon_url},
                                      {"is_nsfw", e.is_nsfw},
                                      {"is_installed", e.is_installed},
                                      {"is_obsolete", e.is_obsolete},
                                      {"has_update", e.has_update}});
  }
  return httpx::WriteJSON(200, json::object{{"extensions", std::move(extensions)},
                                            {"available_languages", toArray(list->available_languages)}});
}

http::Response SuwayomiHandler::InstallExtension(http::Request& r) {
  // The package name only ever travels as a GraphQL variable.
  if (auto done = gateway_->InstallExtension(r.ctx, r.Param("pkgName")); !done) {
    return httpx::FailShowingCause(r, *log_, done.error(), Problem::ExtensionInstallFailed);
  }
  return http::Response(204);
}

http::Response SuwayomiHandler::UninstallExtension(http::Request& r) {
  if (auto done = gateway_->UninstallExtension(r.ctx, r.Param("pkgName")); !done) {
    return httpx::FailShowingCause(r, *log_, done.error(), Problem::ExtensionUninstallFailed);
  }
  return http::Response(204);
}

http::Response SuwayomiHandler::GetSettings(http::Request& r) {
  auto adult = gateway_->ShowAdultContent(r.ctx);
  if (!adult) return httpx::Fail(r, *log_, adult.error(), Problem::SuwayomiSettingsReadFailed);
  auto languages = gateway_->EnabledLanguages(r.ctx);
  // Both settings must be read before a reply is built, so a client does not receive one without
  // the other.
  if (!languages) return httpx::Fail(r, *log_, languages.error(), Problem::SuwayomiSettingsReadFailed);
  return httpx::WriteJSON(200,
                          json::object{{"show_adult_content", *adult}, {"enabled_languages", toArray(*languages)}});
}

http::Response SuwayomiHandler::UpdateSettings(http::Request& r) {
  auto patch = parsePatch(r.body);
  if (!patch) return httpx::Answer(Problem::SuwayomiSettingsInvalid);
  // The two settings are saved independently, this one first; if the second save fails, the first
  // stays in place.
  if (patch->show_adult_content) {
    if (auto w = gateway_->SetShowAdultContent(r.ctx, *patch->show_adult_content); !w) {
      return httpx::Fail(r, *log_, w.error(), Problem::SuwayomiSettingsSaveFailed);
    }
  }
  if (patch->enabled_languages) {
    if (auto w = gateway_->SetEnabledLanguages(r.ctx, *patch->enabled_languages); !w) {
      return httpx::Fail(r, *log_, w.error(), Problem::SuwayomiSettingsSaveFailed);
    }
  }
  // Reading again gives the reply both settings, even when the patch named one. A failed read is
  // answered as a read problem although the saves went through.
  return GetSettings(r);
}

}  // namespace korvel::handlers
