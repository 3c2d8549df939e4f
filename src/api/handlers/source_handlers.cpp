/*
 * Turns remote sources into JSON for the web reader. Handlers ask the aggregator for many sources
 * at once, or the registry for a single provider, and the gateway supplies the owner's settings:
 * source order, hidden sources, languages and the adult switch. Search and popular results share
 * one path, from aggregated results through ordering to DTOs, where cover addresses on the
 * Suwayomi server are rewritten to the cover proxy. A setting that can't be read falls back to a
 * default while listing, but is reported as an error by the routes that read or save it.
 */
#include "api/handlers/source_handlers.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <future>

#include <fmt/chrono.h>

#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "source/aggregator.hpp"
#include "source/source_order.hpp"
#include "source/suwayomi_gateway.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using httpx::Problem;

namespace {

std::string rfc3339(util::TimePoint t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

// Query-value escaping: unreserved bytes kept, space as "+", the rest %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case: every byte becomes three characters.
  out.reserve(s.size() * 3);
  // The bytes must be unsigned: a negative char would be invalid for isalnum and would index kHex
  // out of range. Text in UTF-8 is escaped byte by byte, and "/" (0x2F) gives "%2F" from its high
  // half 2 and low half 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void putIfNotEmpty(json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// Empty description, author and cover are left out of the object, while status and title are
// written even when empty. Genres appear only if the caller asks for them and there are some, as
// search and popular lists do; browse and detail pass false.
json::object remoteMangaDTO(const source::RemoteManga& m, const std::string& upstream, bool withGenres) {
  json::object o;
  o["provider_id"] = m.provider_id;
  o["remote_id"] = m.remote_id;
  o["title"] = m.title;
  putIfNotEmpty(o, "description", m.description);
  putIfNotEmpty(o, "author", m.author);
  o["status"] = m.status;
  putIfNotEmpty(o, "cover_url", ProxiedCoverURL(upstream, m.cover_url));
  if (withGenres && !m.genres.empty()) {
    json::array g;
    for (const auto& x : m.genres) g.emplace_back(x);
    o["genres"] = std::move(g);
  }
  return o;
}

// One entry per source, kept even when it failed, so the reader can show which source gave
// nothing. Each entry has a "mangas" array, empty on error. A sleeping source is told apart from a
// broken one by "asleep", with the reason and the retry time when they are known.
json::array toSearchResultDTOs(const std::vector<source::AggregatedResult>& results, const std::string& upstream) {
  json::array out;
  for (const auto& r : results) {
    json::object o;
    o["provider_id"] = r.provider_id;
    o["provider_name"] = r.provider_name;
    putIfNotEmpty(o, "provider_language", r.provider_language);
    json::array mangas;
    if (r.err) {
      if (source::IsSourceAsleep(r.err)) {
        o["error"] = "source en pause";
        o["mangas"] = json::array();
        o["asleep"] = true;
        putIfNotEmpty(o, "asleep_reason", r.asleep_reason);
        if (r.retry_at) o["retry_at"] = rfc3339(*r.retry_at);
      } else {
        o["error"] = "source indisponible";
        o["mangas"] = json::array();
      }
    } else {
      for (const auto& m : r.mangas) mangas.push_back(remoteMangaDTO(m, upstream, true));
      o["mangas"] = std::move(mangas);
    }
    out.push_back(std::move(o));
  }
  return out;
}

// The owner's source order when it can be read; the aggregator's otherwise.
std::vector<source::AggregatedResult> orderResults(const util::Context& ctx, source::SuwayomiGateway& gateway,
                                                   std::vector<source::AggregatedResult> results) {
  auto order = gateway.SourceOrder(ctx);
  // The results are moved only after this test, so a failed order read still returns them intact.
  if (!order) return results;
  return source::SortUnrankedByName(source::ApplyOrder(std::move(results), *order), *order);
}

// A body holding one list of texts under key; null or absent reads as empty.
std::optional<std::vector<std::string>> stringListBody(std::string_view body, std::string_view key) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  // Three outcomes matter to the callers: nullopt for invalid JSON, a top level that is neither
  // object nor null, or a list with a non-text item; an empty list for null or a missing key;
  // otherwise the texts in their given order. One bad item rejects the whole list instead of being
  // dropped.
  if (ec || !(v.is_object() || v.is_null())) return std::nullopt;
  std::vector<std::string> out;
  if (v.is_null()) return out;
  const auto* list = v.get_object().if_contains(key);
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const auto& x : list->get_array()) {
    if (!x.is_string()) return std::nullopt;
    out.emplace_back(x.get_string());
  }
  return out;
}

json::array toArray(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Optional abilities are separate interfaces, so a cast that succeeds means the provider offers
// that listing.
bool implementsLatest(source::Provider& p) { return dynamic_cast<source::LatestProvider*>(&p) != nullptr; }

}  // namespace

bool CoverURLAllowed(const std::string& upstreamBase, const std::string& u) {
  if (upstreamBase.empty() || u.empty()) return false;
  auto base = boost::urls::parse_absolute_uri(upstreamBase);
  auto url = boost::urls::parse_absolute_uri(u);
  if (!base || !url) return false;
  if (base->scheme() != url->scheme()) return false;
  return util::EqualFold(base->encoded_host_and_port(), url->encoded_host_and_port()) && !url->encoded_host().empty();
}

std::string ProxiedCoverURL(const std::string& upstreamBase, const std::string& cover) {
  if (cover.empty() || upstreamBase.empty() || !CoverURLAllowed(upstreamBase, cover)) return cover;
  return "/api/v1/remote/cover?u=" + queryEscape(cover);
}

// --- Search and source settings.

SearchHandler::SearchHandler(std::shared_ptr<source::Aggregator> aggregator,
                             std::shared_ptr<source::SuwayomiGateway> gateway, std::string upstreamBase,
                             std::shared_ptr<util::Logger> log)
    : aggregator_(std::move(aggregator)),
      gateway_(std::move(gateway)),
      upstream_(std::move(upstreamBase)),
      log_(std::move(log)) {}

http::Response SearchHandler::Search(http::Request& r) {
  std::string q = r.Query("q").value_or("");
  std::vector<source::AggregatedResult> results;
  // An empty provider_id counts as absent. A search on one source skips the hidden list and the
  // ordering, so a hidden source can still be searched by name of its id.
  if (auto one = r.Query("provider_id"); one && !one->empty()) {
    results = aggregator_->SearchOnly(r.ctx, q, *one);
  } else {
    auto hidden = gateway_->HiddenSources(r.ctx);
    // If the hidden list can't be read, nothing is excluded: the search goes on with more sources
    // rather than failing.
    results = aggregator_->SearchAllExcept(r.ctx, q, hidden ? *hidden : std::vector<std::string>{});
    results = orderResults(r.ctx, *gateway_, std::move(results));
  }
  return httpx::WriteJSON(200, json::object{{"results", toSearchResultDTOs(results, upstream_)}});
}

http::Response SearchHandler::Providers(http::Request&) {
  json::array list;
  for (const auto& p : aggregator_->GetRegistry()->List()) {
    json::object o;
    o["id"] = p->ID();
    o["name"] = p->Name();
    putIfNotEmpty(o, "language", p->Language());
    list.push_back(std::move(o));
  }
  return httpx::WriteJSON(200, json::object{{"providers", std::move(list)}});
}

http::Response SearchHandler::WakeSource(http::Request& r) {
  // The breaker is optional. Without one there is nothing to wake, and the answer is 204 all the
  // same.
  if (const auto& b = aggregator_->GetBreaker()) b->Wake(r.Param("id"));
  return http::Response(204);
}

http::Response SearchHandler::SourceOrder(http::Request& r) {
  auto order = gateway_->SourceOrder(r.ctx);
  if (!order) return httpx::Fail(r, *log_, order.error(), Problem::SourceOrderReadFailed);
  return httpx::WriteJSON(200, json::object{{"order", toArray(*order)}});
}

http::Response SearchHandler::UpdateSourceOrder(http::Request& r) {
  // A body of null, or one without "order", decodes to an empty list and is passed on to be saved
  // as such; only a malformed body is refused. The hidden list below follows the same rule.
  auto order = stringListBody(r.body, "order");
  if (!order) return httpx::Answer(Problem::BodyNotDecodable);
  if (auto w = gateway_->SetSourceOrder(r.ctx, *order); !w) {
    return httpx::Fail(r, *log_, w.error(), Problem::SourceOrderSaveFailed);
  }
  return http::Response(204);
}

http::Response SearchHandler::HiddenSources(http::Request& r) {
  auto hidden = gateway_->HiddenSources(r.ctx);
  if (!hidden) return httpx::Fail(r, *log_, hidden.error(), Problem::HiddenSourcesReadFailed);
  return httpx::WriteJSON(200, json::object{{"hidden", toArray(*hidden)}});
}

http::Response SearchHandler::UpdateHiddenSources(http::Request& r) {
  auto hidden = stringListBody(r.body, "hidden");
  if (!hidden) return httpx::Answer(Problem::BodyNotDecodable);
  if (auto w = gateway_->SetHiddenSources(r.ctx, *hidden); !w) {
    return httpx::Fail(r, *log_, w.error(), Problem::HiddenSourcesSaveFailed);
  }
  return http::Response(204);
}

// --- Popular titles.

DiscoverHandler::DiscoverHandler(std::shared_ptr<source::Aggregator> aggregator,
                                 std::shared_ptr<source::SuwayomiGateway> gateway, std::string upstreamBase)
    : aggregator_(std::move(aggregator)), gateway_(std::move(gateway)), upstream_(std::move(upstreamBase)) {}

http::Response DiscoverHandler::Popular(http::Request& r) {
  auto adult = gateway_->ShowAdultContent(r.ctx);
  // An unreadable setting counts as adult content off, so a failed read leaves the filter on. The
  // answer reports the value actually used, as adult_filter_active.
  bool includeAdult = adult && *adult;
  auto hidden = gateway_->HiddenSources(r.ctx);
  auto results = aggregator_->PopularAllExcept(r.ctx, includeAdult, hidden ? *hidden : std::vector<std::string>{});
  results = orderResults(r.ctx, *gateway_, std::move(results));
  return httpx::WriteJSON(
      200, json::object{{"results", toSearchResultDTOs(results, upstream_)}, {"adult_filter_active", !includeAdult}});
}

// --- One source's catalogue.

BrowseHandler::BrowseHandler(std::shared_ptr<source::Registry> registry, std::string upstreamBase,
                             std::shared_ptr<util::Logger> log)
    : registry_(std::move(registry)), upstream_(std::move(upstreamBase)), log_(std::move(log)) {}

http::Response BrowseHandler::Browse(http::Request& r) {
  auto provider = registry_->Get(r.Param("id"));
  if (!provider) return httpx::Answer(Problem::ProviderNotFound);
  bool latest = r.Query("listing").value_or("") == "latest";
  int page = 0;
  if (auto text = r.Query("page")) {
    int v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The page is taken only if the whole text is a positive number that fits an int: "3" gives 3,
    // while "3x", "0", "-1" and an overflowing value leave page at 0. That 0 goes to the provider
    // and is echoed in the answer.
    if (ec == std::errc() && end == text->data() + text->size() && v > 0) page = v;
  }
  auto* latestP = dynamic_cast<source::LatestProvider*>(provider.get());
  auto* popularP = dynamic_cast<source::PopularProvider*>(provider.get());
  // Starts as an error only to have a value; each branch that goes on replaces it, and the last
  // one returns.
  Result<source::SearchPage> listing = Errorf("unsupported");
  std::string used;
  // A request for the latest titles falls back to the popular ones when the provider has no latest
  // listing. "listing" in the answer names the one really used, so the client can notice the
  // switch. A provider with only the latest listing is refused unless the latest was asked for.
  if (latest && latestP) {
    listing = latestP->Latest(r.ctx, page);
    used = "latest";
  } else if (popularP) {
    listing = popularP->Popular(r.ctx, page);
    used = "popular";
  } else {
    return httpx::Answer(Problem::BrowseUnsupported);
  }
  if (!listing) return httpx::Fail(r, *log_, listing.error(), Problem::SourceBrowseFailed);
  json::object o;
  o["provider_id"] = provider->ID();
  o["provider_name"] = provider->Name();
  putIfNotEmpty(o, "provider_language", provider->Language());
  o["listing"] = used;
  o["page"] = page;
  o["has_next_page"] = listing->has_next_page;
  json::array mangas;
  for (const auto& m : listing->results) mangas.push_back(remoteMangaDTO(m, upstream_, false));
  o["mangas"] = std::move(mangas);
  o["supports_latest"] = implementsLatest(*provider);
  return httpx::WriteJSON(200, o);
}

// --- A remote series.

RemoteHandler::RemoteHandler(std::shared_ptr<source::Registry> registry, std::string upstreamBase,
                             std::shared_ptr<util::Logger> log)
    : registry_(std::move(registry)), upstream_(std::move(upstreamBase)), log_(std::move(log)) {}

http::Response RemoteHandler::MangaDetail(http::Request& r) {
  std::string providerID = r.Query("provider_id").value_or("");
  std::string remoteID = r.Query("remote_manga_id").value_or("");
  if (providerID.empty() || remoteID.empty()) return httpx::Answer(Problem::MissingRemoteRef);
  auto provider = registry_->Get(providerID);
  if (!provider) return httpx::Answer(Problem::ProviderNotFound);
  // ref and provider are declared before the future on purpose: the task borrows them by
  // reference. Should Manga throw, the future from std::async is destroyed first and waits for the
  // task, so nothing borrowed goes away under it.
  source::MangaRef ref{providerID, "", remoteID};
  // Both questions at once: the slower one sets the pace.
  auto chaptersF = std::async(std::launch::async, [&] { return provider->Chapters(r.ctx, ref); });
  auto manga = provider->Manga(r.ctx, ref);
  // Waits for the chapters before looking at either result, so a failed series lookup still takes
  // as long as the slower call. If both fail, the series error is the one reported.
  auto chapters = chaptersF.get();
  if (!manga) return httpx::Fail(r, *log_, manga.error(), Problem::RemoteMangaFailed);
  if (!chapters) return httpx::Fail(r, *log_, chapters.error(), Problem::RemoteChaptersFailed);
  json::array list;
  for (const auto& c : *chapters) {
    json::object o;
    o["remote_id"] = c.remote_id;
    o["name"] = c.name;
    // A number of 0 is treated like a missing one and left out; the client then has only the name
    // to show.
    if (c.chapter_number && *c.chapter_number != 0) o["chapter_number"] = *c.chapter_number;
    list.push_back(std::move(o));
  }
  return httpx::WriteJSON(200, json::object{{"provider_id", providerID},
                                            {"manga", remoteMangaDTO(*manga, upstream_, false)},
                                            {"chapters", std::move(list)}});
}

// --- Why each source is or is not asked.

SourceStateHandler::SourceStateHandler(std::shared_ptr<source::Registry> registry,
                                       std::shared_ptr<source::SuwayomiGateway> gateway,
                                       std::shared_ptr<source::Aggregator> aggregator)
    : registry_(std::move(registry)), gateway_(std::move(gateway)), aggregator_(std::move(aggregator)) {}

// Builds a list of candidates from two places, then gives each one state with a sentence and,
// where the owner can act, a button label. Settings that can't be read fall back to nothing
// hidden, no language filter and adult content off.
http::Response SourceStateHandler::List(http::Request& r) {
  auto hidden = gateway_->HiddenSources(r.ctx).value_or(std::vector<std::string>{});
  auto languages = gateway_->EnabledLanguages(r.ctx).value_or(std::vector<std::string>{});
  bool adult = gateway_->ShowAdultContent(r.ctx).value_or(false);

  struct Candidate {
    std::string id, name, language;
    bool registered = false;
    bool nonSafe = false;
  };
  std::vector<Candidate> candidates;
  for (const auto& p : registry_->List()) {
    if (p->ID() == "local") continue;
    auto* rated = dynamic_cast<source::ContentRated*>(p.get());
    // A provider without a content rating counts as safe; one with a rating is safe only if it
    // says exactly "SAFE".
    candidates.push_back({p->ID(), p->Name(), p->Language(), true, rated && rated->ContentWarning() != "SAFE"});
  }
  if (auto installed = gateway_->AllInstalledSources(r.ctx)) {
    for (const auto& p : *installed) {
      // Sources already registered were added above; skipping them keeps a source from being
      // listed twice. If the installed list can't be read, the registered sources are still shown.
      if (registry_->Get(p->ID())) continue;
      candidates.push_back({p->ID(), p->Name(), p->Language(), false, p->ContentWarning() != "SAFE"});
    }
  }

  const auto& breaker = aggregator_->GetBreaker();
  auto contains = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  json::array out;
  for (const auto& c : candidates) {
    json::object o;
    o["provider_id"] = c.id;
    o["name"] = c.name;
    putIfNotEmpty(o, "language", c.language);
    std::string state, explanation, action;
    std::optional<util::TimePoint> retry;
    // The first matching test wins, so the order is the order of explanations: a hidden source
    // that is also asleep is shown as hidden. The owner's own choices come before the breaker, and
    // "active" is reached only when no filter or pause applies.
    if (contains(hidden, c.id)) {
      state = "hidden", explanation = "Tu as masqué cette source : elle n'est plus interrogée.", action = "Réafficher";
    } else if (!languages.empty() && !contains(languages, c.language)) {
      state = "language_filtered", explanation = "Sa langue est exclue par ton filtre de langues.",
      action = "Modifier les langues";
    } else if (c.nonSafe && !adult) {
      state = "adult_filtered", explanation = "Elle héberge du contenu adulte et le filtre +18 est actif.",
      action = "Réglages → +18";
    } else if (breaker && breaker->ShouldSkip(c.id)) {
      auto st = breaker->State(c.id);
      state = "asleep", explanation = "Mise en pause : " + (st ? st->reason : std::string()) + ".",
      action = "Réessayer";
      // Only a sleeping source with a known retry time gets retry_at in its entry.
      if (st && st->retry_at) retry = st->retry_at;
    } else if (c.registered) {
      state = "active", explanation = "Interrogée normalement.";
    } else {
      state = "not_registered",
      explanation = "Installée mais pas encore prise en compte. Relance Korvel si ça persiste.";
    }
    o["state"] = state;
    o["explanation"] = explanation;
    putIfNotEmpty(o, "action", action);
    if (retry) o["retry_at"] = rfc3339(*retry);
    out.push_back(std::move(o));
  }
  return httpx::WriteJSON(200, json::object{{"sources", std::move(out)}});
}

}  // namespace korvel::handlers
