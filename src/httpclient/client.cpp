/*
 * Performs blocking HTTP transfers on libcurl that a context can cancel. Stream creates its own
 * easy and multi handles, lets the callbacks fill a Transfer on its stack, and loops until the
 * transfer ends or the context is done; the caller's head function runs before the first body
 * chunk. Do is Stream with a collector that gathers the chunks into a capped string. A callback
 * reports failure by storing an error in the Transfer and stopping libcurl, and Stream prefers
 * that error to libcurl's own. DNS, TLS session and connection caches sit in the client's share
 * handle, so they outlast a single call.
 */
#include "httpclient/client.hpp"

#include <array>
#include <mutex>

#include <curl/curl.h>

#include "util/text.hpp"
#include "version/version.hpp"

namespace korvel::httpclient {

namespace {

std::once_flag globalInit;

// Lets a cancellation callback wake the transfer's poll without touching a
// multi handle that is already gone.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard l(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    // Waits for a Wake in progress, so once this returns no callback can reach the multi handle
    // and it may be freed.
    std::lock_guard l(mu);
    multi = nullptr;
  }
};

struct Transfer {
  const HeadFn* head = nullptr;
  const DataFn* data = nullptr;
  Response response;
  bool head_sent = false;
  Error failure;  // set by a callback that stopped the transfer
  bool failed = false;
  CURL* easy = nullptr;
};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// libcurl calls this once per header line and takes any return value but the line's length as an
// error. Lines without a colon, such as the blank one that ends the head, are therefore accepted
// and ignored.
size_t onHeader(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(buf, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer starts (after a redirect or an interim 1xx): forget the last one's head.
    t->response.headers.clear();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found"; "HTTP/2 200" leaves a bare "200", which
    // sendHead completes.
    auto sp = line.find(' ');
    std::string rest = sp == std::string_view::npos ? "" : trim(line.substr(sp + 1));
    t->response.status_text = rest;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Settles the status and passes the head to the caller, at most once. It runs at the first body
// chunk or, for an empty body, after the transfer. False means the caller refused the head.
bool sendHead(Transfer* t) {
  if (t->head_sent) return true;
  t->head_sent = true;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  t->response.status = static_cast<int>(code);
  // HTTP/2 answers carry no reason phrase.
  std::string expected = std::to_string(code);
  // For code 200, "200 OK" is kept, while a bare "200" or a text starting with another number is
  // replaced.
  if (!t->response.status_text.starts_with(expected) || t->response.status_text.size() == expected.size())
    t->response.status_text = StatusText(t->response.status);
  if (t->head && *t->head) {
    if (auto r = (*t->head)(t->response); !r) {
      t->failure = std::move(r.error());
      t->failed = true;
      return false;
    }
  }
  return true;
}

size_t onData(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  // Returning 0 for a chunk makes libcurl end the transfer with a write error; the real cause is
  // already stored in the Transfer.
  if (!sendHead(t)) return 0;
  if (auto r = (*t->data)(std::string_view(buf, size * n)); !r) {
    t->failure = std::move(r.error());
    t->failed = true;
    return 0;
  }
  return size * n;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void Add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

}  // namespace

struct Client::Shared {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by the value libcurl passes. The lock functions
  // reach them through the user data pointer, so a Shared must stay at one address while its
  // handle lives.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data d, curl_lock_access, void* p) { static_cast<Shared*>(p)->locks[d].lock(); });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* p) { static_cast<Shared*>(p)->locks[d].unlock(); });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Shared() { curl_share_cleanup(share); }
};

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::EqualFold(k, name)) return v;
  }
  return "";
}

Client::Client(Options opts) : opts_(std::move(opts)) {
  // The flag is common to all clients: the first one constructed initializes libcurl, before any
  // handle is created.
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (opts_.user_agent.empty()) opts_.user_agent = "Korvel/" + std::string(version::Version);
  shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

Result<Response> Client::Do(const util::Context& ctx, const Request& req) const {
  std::string body;
  size_t cap = req.max_body;
  auto collect = [&](std::string_view chunk) -> Result<void> {
    // Checked before appending, so body never exceeds the cap: with a cap of 10 and 8 bytes held,
    // a chunk of 2 fits and a chunk of 3 ends the transfer.
    if (body.size() + chunk.size() > cap) return Errorf("answer larger than {} bytes", cap);
    body.append(chunk);
    return {};
  };
  auto r = Stream(ctx, req, nullptr, collect);
  if (!r) return r;
  r->body = std::move(body);
  return r;
}

Result<Response> Client::Stream(const util::Context& ctx, const Request& req, const HeadFn& head,
                                const DataFn& data) const {
  // A context that is already done costs no handles and no network traffic.
  if (auto e = ctx.Err(); !e) return e.error();
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return Errorf("http client: out of resources");
  }
  Transfer t;
  t.head = &head;
  t.data = &data;
  t.easy = easy;

  CurlSlist headers;
  for (const auto& [k, v] : req.headers) headers.Add(k + ": " + v);
  // Never wait for a 100-continue before sending a body.
  headers.Add("Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Redirects get the same list, so an https_only client cannot be sent on to plain http.
  const char* protocols = opts_.https_only ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, opts_.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(opts_.max_redirects));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, opts_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // any the library can decode; caps count decoded bytes
  // libcurl keeps the pointer, not a copy, so the list must live until the easy handle is cleaned
  // up.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  if (opts_.stall_timeout.count() > 0) {
    // Gives up when the transfer stays below 1 byte per second for stall_timeout, however much
    // total time is left.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts_.stall_timeout.count()));
  }
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS already implies POST; CUSTOMREQUEST only changes the method word, so a PUT sends
    // its body the same way. The explicit size lets the body hold zero bytes, and the data is read
    // in place from req.
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  }

  // The context's deadline cancels the context itself, which wakes the loop below.
  auto limit = req.timeout.count() > 0 ? req.timeout : opts_.timeout;
  if (limit.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

  curl_multi_add_handle(multi, easy);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  {
    // The hook shares ownership of the waker, so a callback that fires late still finds a valid
    // mutex and a null multi.
    util::CancelHook hook(ctx, [waker] { waker->Wake(); });
    int running = 1;
    while (running) {
      // The header and data callbacks run inside this call, on the calling thread.
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (!running) break;
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      // Sleeps until there is socket activity, a Wake or 1000 ms. A wakeup sent just before the
      // poll is not lost: it makes the next poll return at once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
    }
    // Must come before curl_multi_cleanup, or a cancellation could wake a freed handle.
    waker->Detach();
  }
  if (!cancelled) {
    int left = 0;
    // The result is copied out now because the message does not survive removing the handle.
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) code = m->data.result;
    }
    // Needs the easy handle, so it precedes the cleanup. A refusal here leaves code at CURLE_OK
    // and shows only in t.failed.
    if (code == CURLE_OK) sendHead(&t);  // an empty body never reached onData
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);

  // A transfer error on a finished context is reported as the context's error; an answer that
  // completed before cancellation was noticed is still returned.
  if (cancelled || (code != CURLE_OK && ctx.Done())) return ctx.Err().error();
  // Tested before code, which would only say that a write failed.
  if (t.failed) return t.failure;
  if (code == CURLE_OPERATION_TIMEDOUT && limit.count() > 0) {
    // The cast rounds down to whole seconds: a limit of 1500 ms reads "within 1s".
    return Errorf("{} {}: no complete answer within {}s", req.method, req.url,
                  std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  if (code != CURLE_OK) return Errorf("{} {}: {}", req.method, req.url, curl_easy_strerror(code));
  return std::move(t.response);
}

// Gives the number and reason in the form of a status line, "404 Not Found"; a status not listed
// gives the number alone, as in "418".
std::string StatusText(int status) {
  std::string_view reason;
  switch (status) {
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 204:
      reason = "No Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      break;
  }
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

}  // namespace korvel::httpclient
