/*
 * Talks to an HTTP server in two ways: through a libcurl handle that keeps its cookies between
 * requests, and through a bare TCP socket for exchanging bytes by hand. Do sets up each request,
 * and during the transfer curl calls onHeader and onBody to fill the response that Do returns;
 * Post and Put add a default content type and then go through Do. The raw connection collects
 * everything it receives in one growing buffer, which ReadUntil searches and WaitClosed also
 * extends.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include <curl/curl.h>

namespace korvel::testing {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void globalInit() {
  // Clients may be constructed on several threads; call_once makes the others wait until curl's
  // global setup is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<HttpResponse*>(ud)->body.append(p, size * n);
  // Curl aborts the transfer if the returned count differs from the bytes it handed over.
  return size * n;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<HttpResponse*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    r->headers.clear();  // a new response (after 100 Continue or a redirect)
    return size * n;
  }
  // Splitting at the first colon keeps later ones in the value, so "Host: a:80" gives "Host" and
  // "a:80". The blank line that ends the headers has no colon and is skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    r->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * n;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return {};
}

std::vector<std::string> HttpResponse::HeaderAll(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers)
    if (iequal(k, name)) out.push_back(v);
  return out;
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequal(k, name)) return true;
  return false;
}

HttpClient::HttpClient(std::string base) : base_(std::move(base)) {
  globalInit();
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // in-memory cookie jar
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The "*" makes curl ignore proxies set in the environment, so requests go straight to the
  // server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_ = c;
}

HttpClient::~HttpClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpClient::HttpClient(HttpClient&& o) noexcept : base_(std::move(o.base_)), curl_(o.curl_), timeout_(o.timeout_) {
  // Leaves the moved-from object without a handle, so only one destructor cleans it up.
  o.curl_ = nullptr;
}

HttpResponse HttpClient::Do(std::string_view method, std::string_view path, const HeaderList& headers,
                            std::string_view body) {
  CURL* c = static_cast<CURL*>(curl_);
  HttpResponse r;
  std::string url = base_ + std::string(path);
  std::string m(method);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  // The handle keeps this pointer to a local after Do returns, so it has to be set again before
  // every transfer.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  // Reset what an earlier request may have set on this handle.
  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" || !body.empty()) {
    // POST, PUT and PATCH take this branch even with an empty body, while a DELETE without one
    // keeps the GET setup and changes only the method name.
    if (!body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
      // The explicit size lets a body contain zero bytes. Curl does not copy the data, so body
      // must stay alive until the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    }
    // Setting POSTFIELDS switches the handle to POST, so the wanted method name is put in
    // afterwards; a GET with a body also relies on this.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  curl_slist* list = nullptr;
  for (auto& [k, v] : headers) {
    std::string h = k + (v.empty() ? ";" : ": " + v);  // "Name;" sends an empty header
    list = curl_slist_append(list, h.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(c);
  // Detaches the list before it is freed, since the handle is reused and would otherwise keep a
  // dangling pointer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    // Status 0 marks a failed transfer; headers and body bytes that arrived before the failure
    // stay in the response.
    r.status = 0;
    r.error = curl_easy_strerror(rc);
    return r;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

HttpResponse HttpClient::Post(std::string_view path, std::string_view body, const HeaderList& headers) {
  HeaderList h = headers;
  bool has = false;
  // The name is compared without regard to case, and a caller's own header wins even when its
  // value is empty.
  for (auto& [k, v] : h) has = has || iequal(k, "Content-Type");
  if (!has) h.emplace_back("Content-Type", "application/json");
  return Do("POST", path, h, body);
}

HttpResponse HttpClient::Put(std::string_view path, std::string_view body, const HeaderList& headers) {
  HeaderList h = headers;
  bool has = false;
  for (auto& [k, v] : h) has = has || iequal(k, "Content-Type");
  if (!has) h.emplace_back("Content-Type", "application/json");
  return Do("PUT", path, h, body);
}

std::optional<std::string> HttpClient::Cookie(std::string_view name) const {
  curl_slist* cookies = nullptr;
  curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_COOKIELIST, &cookies);
  std::optional<std::string> out;
  for (curl_slist* it = cookies; it; it = it->next) {
    // Netscape format: domain, flag, path, secure, expiry, name, value (tab-separated).
    std::string_view line(it->data);
    std::vector<std::string_view> f;
    size_t start = 0;
    // Runs one step past the end so that the last field is pushed too. Empty fields are kept,
    // which holds name and value at indexes 5 and 6.
    for (size_t i = 0; i <= line.size(); ++i)
      if (i == line.size() || line[i] == '\t') {
        f.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    // Domain and path are not compared, so the last cookie with this name wins. An empty value
    // gives an empty string, not nullopt.
    if (f.size() >= 7 && f[5] == name) out = std::string(f[6]);
  }
  curl_slist_free_all(cookies);
  return out;
}

void HttpClient::SetCookie(std::string_view name, std::string_view value) {
  auto [host, port] = HostPort(base_);
  // Builds the same seven-field line that Cookie parses: this host only, path /, not limited to
  // HTTPS, and expiry 0 for a session cookie.
  std::string line = host + "\tFALSE\t/\tFALSE\t0\t" + std::string(name) + "\t" + std::string(value);
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_COOKIELIST, line.c_str());
}

void HttpClient::ClearCookies() { curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_COOKIELIST, "ALL"); }

std::pair<std::string, uint16_t> HostPort(std::string_view base) {
  if (auto p = base.find("://"); p != std::string_view::npos) base.remove_prefix(p + 3);
  if (auto p = base.find('/'); p != std::string_view::npos) base = base.substr(0, p);
  auto colon = base.rfind(':');
  std::string host(base.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  uint16_t port =
      colon == std::string_view::npos ? 80 : static_cast<uint16_t>(std::stoi(std::string(base.substr(colon + 1))));
  return {host, port};
}

RawConnection::RawConnection(const std::string& host, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Only numeric addresses are accepted, with no name lookup. On any failure here fd_ stays -1,
  // and Send then returns false.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawConnection::~RawConnection() { Close(); }

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::Send(std::string_view data) {
  while (fd_ >= 0 && !data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process. A call may take only part of the data, hence the loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

// Does at most one poll and one receive. True means that bytes arrived or the connection ended;
// false means a timeout, a poll error or nothing left to read.
bool RawConnection::readSome(std::chrono::milliseconds limit) {
  if (fd_ < 0 || closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (rc <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    // Both an orderly end and a receive error count as closed, but the descriptor stays open until
    // Close.
    closed_ = true;
    return true;
  }
  received_.append(buf, static_cast<size_t>(n));
  return true;
}

const std::string& RawConnection::ReadUntil(std::string_view needle, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so a peer that sends a byte at a time cannot stretch the limit.
  auto end = std::chrono::steady_clock::now() + limit;
  while (received_.find(needle) == std::string::npos && !closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(left)) break;
  }
  // Returns the whole buffer whether or not needle was found, including bytes after it, so the
  // caller has to check.
  return received_;
}

bool RawConnection::WaitClosed(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Bytes that arrive while waiting are kept in received_ and do not end the wait.
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(left)) break;
  }
  return closed_;
}

}  // namespace korvel::testing
