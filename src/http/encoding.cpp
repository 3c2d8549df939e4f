#include "http/encoding.hpp"

#include <zlib.h>

#include <vector>

#include "util/text.hpp"

namespace korvel::http {

namespace {

// A q-value in thousandths ("1", "0.5", "0.001"); nullopt when malformed.
std::optional<int> parseQ(std::string_view v) {
  v = util::TrimSpace(v);
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int q = (v[0] - '0') * 1000;
  if (v.size() == 1) return q;
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  int scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    q += (c - '0') * scale;
    scale /= 10;
  }
  return q > 1000 ? std::nullopt : std::optional<int>(q);
}

struct Preference {
  std::string coding;  // lower case
  int q;
};

std::vector<Preference> parseAcceptEncoding(std::string_view v) {
  std::vector<Preference> out;
  while (!v.empty()) {
    auto comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    auto semi = item.find(';');
    std::string coding(util::TrimSpace(item.substr(0, semi)));
    for (char& c : coding)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (coding.empty()) continue;
    if (coding == "x-gzip") coding = "gzip";
    int q = 1000;
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string_view param = util::TrimSpace(item.substr(0, semi));
      auto eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      if (!util::EqualFold(util::TrimSpace(param.substr(0, eq)), "q")) continue;
      // A q-value that does not parse refuses the coding rather than guess.
      q = parseQ(param.substr(eq + 1)).value_or(0);
    }
    out.push_back({std::move(coding), q});
  }
  return out;
}

// The q-value the request gives a coding; identity, unlisted and not
// covered by "*", is acceptable with the lowest weight so that any coding
// the client named wins over it.
int qualityOf(const std::vector<Preference>& prefs, std::string_view coding) {
  std::optional<int> star;
  for (const auto& p : prefs) {
    if (p.coding == coding) return p.q;
    if (p.coding == "*") star = p.q;
  }
  if (star) return *star;
  return coding == "identity" ? 1 : 0;
}

}  // namespace

std::string_view CodingName(Coding c) {
  switch (c) {
    case Coding::Gzip:
      return "gzip";
    case Coding::Brotli:
      return "br";
    default:
      return "identity";
  }
}

std::optional<Coding> NegotiateEncoding(const Request& r, std::span<const Coding> offered) {
  if (!r.headers.Has("Accept-Encoding")) {
    for (auto c : offered)
      if (c == Coding::Identity) return c;
    return std::nullopt;
  }
  // Every Accept-Encoding line counts, as one list.
  std::string all;
  for (const auto& [k, v] : r.headers.All())
    if (util::EqualFold(k, "Accept-Encoding")) all.append(v).append(",");
  const auto prefs = parseAcceptEncoding(all);
  std::optional<Coding> best;
  int bestQ = 0;
  for (auto c : offered) {
    int q = qualityOf(prefs, CodingName(c));
    if (q > bestQ) best = c, bestQ = q;
  }
  return best;
}

bool IdentityRefused(const Request& r) {
  static constexpr Coding kIdentity[] = {Coding::Identity};
  return !NegotiateEncoding(r, kIdentity);
}

std::string Gzip(std::string_view data, int level) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  return out;
}

void VaryOnAcceptEncoding(Headers& h) {
  std::string vary(h.Get("Vary"));
  for (std::string_view rest = vary; !rest.empty();) {
    auto comma = rest.find(',');
    auto token = util::TrimSpace(rest.substr(0, comma));
    if (token == "*" || util::EqualFold(token, "Accept-Encoding")) return;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  h.Set("Vary", vary.empty() ? std::string("Accept-Encoding") : vary + ", Accept-Encoding");
}

bool GzipAnswer(const Request& r, size_t bodySize, size_t minBytes) {
  if (bodySize < minBytes && !IdentityRefused(r)) return false;
  static constexpr Coding kOffered[] = {Coding::Gzip, Coding::Identity};
  // Nothing acceptable (identity refused, gzip not wanted): the answer goes
  // out as it is rather than as an error the client cannot act on.
  return NegotiateEncoding(r, kOffered) == Coding::Gzip;
}

std::string GzipJSON(std::string_view body) {
  // Large answers (the library list) favour speed: level 2 is four times
  // faster than 6 on a 2 MB list and hardly larger.
  return Gzip(body, body.size() > (64 << 10) ? 2 : 6);
}

Middleware CompressJSON(size_t minBytes) {
  return [minBytes](Handler next) -> Handler {
    return [next = std::move(next), minBytes](Request& r) {
      Response res = next(r);
      if (res.file || res.stream || res.static_body || res.shared_body) return res;
      if (res.status < 200 || res.status == 204 || res.status == 304) return res;
      if (!res.headers.Get("Content-Type").starts_with("application/json")) return res;
      if (res.headers.Has("Content-Encoding")) return res;
      VaryOnAcceptEncoding(res.headers);
      if (!GzipAnswer(r, res.body.size(), minBytes)) return res;
      std::string gz = GzipJSON(res.body);
      if (gz.empty()) return res;
      res.body = std::move(gz);
      res.headers.Set("Content-Encoding", "gzip");
      return res;
    };
  };
}

}  // namespace korvel::http
