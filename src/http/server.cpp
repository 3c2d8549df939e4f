// The HTTP/1.1 server on Asio + Beast. One coroutine per connection runs three
// steps per request: read the head (ParseRequestHead over the received bytes),
// dispatch (hand the request to the worker pool, or run a quick route in place,
// and serve the body to the handler when the route pulls it), and write the
// response: strings in one gathered write, files with sendfile, streams as
// chunks whenever the stream wakes it. Per-phase time limits are enforced by
// one watchdog timer per connection.
#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "http/request_head.hpp"
#include "http/router.hpp"
#include "util/text.hpp"

namespace korvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A body at least this large was read, or an answer this large written
// (compressed, so made from far more): memory is handed back to the system soon after.
constexpr uint64_t kTrimAfterBody = 256 << 10;
constexpr uint64_t kTrimAfterAnswer = 64 << 10;
// Unread body bytes drained after an answer, so the client reads the answer
// instead of a reset; beyond that the connection is simply closed.
constexpr uint64_t kLingerBytes = 4 << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kFullWarningEvery = std::chrono::seconds(10);

using BodyParser = bhttp::request_parser<bhttp::buffer_body>;

// "Date" value, formatted at most once per second per thread.
const std::string& httpDateNow() {
  thread_local time_t last = 0;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    struct tm tm {};
    gmtime_r(&now, &tm);
    char b[64];
    size_t n = strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(b, n);
  }
  return cached;
}

bool headerSafe(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int h = util::HexValue(s[i + 1]), l = util::HexValue(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
      return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string_view reasonOf(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return {r.data(), r.size()};
}

// An error the server answers by itself before closing: the API's JSON
// envelope for paths under /api/, plain text elsewhere.
std::string errorAnswer(int status, std::string_view path) {
  std::string body, type;
  if (path.starts_with("/api/")) {
    body = HTTPErrorEnvelope(status);
    type = "application/json";
  }
  if (body.empty()) {
    body = fmt::format("{} {}", status, reasonOf(status));
    type = "text/plain; charset=utf-8";
  }
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     reasonOf(status), type, body.size(), body);
}

// The path of a request line ("POST /api/v1/x?y HTTP/1.1"), raw; empty when
// there is no recognisable one.
std::string_view requestLinePath(std::string_view bytes) {
  auto eol = bytes.find('\n');
  std::string_view line = bytes.substr(0, eol);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string_view target = line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    auto p = target.find('/', scheme + 3);
    target = p == std::string_view::npos ? std::string_view("/") : target.substr(p);
  }
  return target.substr(0, target.find('?'));
}

// The head at the start of bytes, parsed by p (left ready to read the body).
HeadParse parseHeadWith(BodyParser& p, std::string_view bytes) {
  HeadParse out;
  p.header_limit(static_cast<std::uint32_t>(kRequestHeadLimit));
  p.body_limit(boost::none);  // each route enforces its own cap
  error_code ec;
  size_t used = p.put(asio::const_buffer(bytes.data(), bytes.size()), ec);
  auto fail = [&](int status) {
    out.kind = HeadParse::Failed;
    out.status = status;
    out.path = std::string(requestLinePath(bytes));
    return std::move(out);
  };
  if (ec == bhttp::error::need_more) {
    if (bytes.size() >= kRequestHeadLimit) return fail(431);
    return out;  // Incomplete
  }
  if (ec == bhttp::error::header_limit) return fail(431);
  if (ec || !p.is_header_done()) return fail(400);

  auto& msg = p.get();
  RequestHead& h = out.head;
  h.version = msg.version();
  // Only one reading of the body's extent is allowed: a single
  // Transfer-Encoding that is exactly "chunked", never beside Content-Length
  // (the parser already refuses some of these mixes, not all of them).
  size_t te = msg.count(bhttp::field::transfer_encoding);
  if (te > 1) return fail(400);
  if (te == 1) {
    auto v = msg[bhttp::field::transfer_encoding];
    if (!util::EqualFold(util::TrimSpace(std::string_view(v.data(), v.size())), "chunked")) return fail(400);
    if (msg.count(bhttp::field::content_length) > 0 || h.version < 11) return fail(400);
  }

  h.method = std::string(msg.method_string());
  std::string_view target(msg.target().data(), msg.target().size());
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto slash = target.find('/', target.find("://") + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::optional<std::string> path;
  if (!target.empty() && target.front() == '/') {
    auto q = target.find('?');
    path = unescapePath(target.substr(0, q));
    if (q != std::string_view::npos) h.raw_query = std::string(target.substr(q + 1));
  }
  if (!path) return fail(400);
  h.target = std::string(target);
  h.path = std::move(*path);
  for (auto& f : msg)
    h.headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                  std::string_view(f.value().data(), f.value().size()));
  h.keep_alive = msg.keep_alive();
  if (p.chunked()) {
    h.body = RequestHead::Body::Chunked;
  } else if (auto len = p.content_length(); len && *len > 0) {
    h.body = RequestHead::Body::Length;
    h.content_length = *len;
  }
  h.expect_continue = h.body != RequestHead::Body::None && util::EqualFold(h.headers.Get("Expect"), "100-continue");
  out.kind = HeadParse::Done;
  out.consumed = used;
  return out;
}

// The body of a streamed-upload request, read by the connection on behalf of
// the worker that pulls it.
class BodyPipe : public BodyReader {
 public:
  explicit BodyPipe(std::function<void()> notify) : notify_(std::move(notify)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock l(mu_);
    if (failed_) return *failed_;
    if (eof_ || n == 0) return size_t{0};
    want_buf_ = buf;
    want_n_ = n;
    requested_ = true;
    answered_ = false;
    l.unlock();
    notify_();
    l.lock();
    cv_.wait(l, [&] { return answered_ || failed_; });
    requested_ = false;
    if (!answered_) return *failed_;
    answered_ = false;
    return answer_;
  }

  // Connection side.
  bool Pending(char*& buf, size_t& n) {
    std::lock_guard l(mu_);
    if (!requested_ || answered_ || failed_) return false;
    buf = want_buf_;
    n = want_n_;
    return true;
  }
  void Answer(Result<size_t> r) {
    {
      std::lock_guard l(mu_);
      if (!r) {
        failed_ = r.error();
      } else {
        answer_ = *r;
        answered_ = true;
        if (*r == 0) eof_ = true;
      }
    }
    cv_.notify_all();
  }
  void Fail(Error e) {
    {
      std::lock_guard l(mu_);
      if (!failed_) failed_ = std::move(e);
    }
    cv_.notify_all();
  }

 private:
  std::function<void()> notify_;
  std::mutex mu_;
  std::condition_variable cv_;
  char* want_buf_ = nullptr;
  size_t want_n_ = 0;
  bool requested_ = false, answered_ = false, eof_ = false;
  size_t answer_ = 0;
  std::optional<Error> failed_;
};

// Handler threads. Unlike a plain thread pool, stopping is bounded: a handler
// stuck in a call that ignores its context (a blocking open, a hung device)
// is left behind after the limit instead of holding up shutdown forever. The
// state is shared with the threads so one left behind never touches freed memory.
class WorkerPool {
 public:
  explicit WorkerPool(size_t n) : st_(std::make_shared<State>()) {
    st_->live = n;
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([st = st_] { work(*st); });
  }
  ~WorkerPool() { Stop(std::chrono::milliseconds::max()); }

  void Post(std::function<void()> job) {
    {
      std::lock_guard l(st_->mu);
      if (st_->stopping) return;
      st_->jobs.push_back(std::move(job));
    }
    st_->cv.notify_one();
  }

  // Drops queued jobs and waits up to limit for running ones; the number of
  // threads still running when it gave up (they are detached).
  size_t Stop(std::chrono::milliseconds limit) {
    if (threads_.empty()) return 0;
    std::deque<std::function<void()>> dropped;
    size_t left;
    {
      std::unique_lock l(st_->mu);
      st_->stopping = true;
      dropped.swap(st_->jobs);
      st_->cv.notify_all();
      auto done = [&] { return st_->live == 0; };
      if (limit == std::chrono::milliseconds::max())
        st_->cv.wait(l, done);
      else
        st_->cv.wait_for(l, limit, done);
      left = st_->live;
    }
    for (auto& t : threads_) {
      if (!t.joinable()) continue;
      if (left == 0)
        t.join();
      else
        t.detach();
    }
    threads_.clear();
    return left;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    size_t live = 0;
  };
  static void work(State& st) {
    std::unique_lock l(st.mu);
    while (true) {
      st.cv.wait(l, [&] { return st.stopping || !st.jobs.empty(); });
      if (st.stopping) break;
      auto job = std::move(st.jobs.front());
      st.jobs.pop_front();
      l.unlock();
      job();
      job = nullptr;
      l.lock();
    }
    --st.live;
    st.cv.notify_all();
  }
  std::shared_ptr<State> st_;
  std::vector<std::thread> threads_;
};

// Whether the server's event loops still exist: a handler thread that ends
// after the server went away must not wake its connection.
struct Liveness {
  std::mutex mu;
  bool alive = true;
};

// One request on its way through the server; shared so that a connection
// may go away while its handler still runs.
struct Call {
  Request req;
  Response res;
  std::atomic<bool> done{false};
  std::shared_ptr<BodyPipe> pipe;    // set when the request has a body
  std::optional<BodyParser> body;    // its parser, past the head
  uint64_t body_limit = UINT64_MAX;  // streamed routes: their own limit
  uint64_t body_read = 0;
  bool need_continue = false;
  const RouteOptions* route = nullptr;  // when the route table knows the route
  unsigned version = 11;
  bool keep_alive = true;
  Clock::time_point started, head_done;

  bool BodyLeft() const { return body && !body->is_done(); }
};

void runHandler(const Handler& root, Call& call) {
  try {
    call.res = root(call.req);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "handler failed: %s\n", e.what());
    call.res = Response(500);
  } catch (...) {
    std::fprintf(stderr, "handler failed with an unknown exception\n");
    call.res = Response(500);
  }
  call.done = true;
}

// A plain handler whose body is read before it runs, as a router's route does.
Handler bufferedHandler(Handler h, uint64_t limit) {
  return [h = std::move(h), limit](Request& r) -> Response {
    if (auto refused = ReadBody(r, limit)) return std::move(*refused);
    return h(r);
  };
}

}  // namespace

HeadParse ParseRequestHead(std::string_view bytes) {
  BodyParser p;
  return parseHeadWith(p, bytes);
}

size_t FindHeadEnd(std::string_view bytes, size_t from) {
  // A blank line: "\n\n" or "\n\r\n" (bare line feeds reach the parser, which refuses them).
  for (size_t i = bytes.find('\n', from); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

struct Conn;

struct Server::Impl {
  ServerOptions opts;
  std::shared_ptr<const Routes> routes;
  std::shared_ptr<util::Logger> log;

  // One event loop per network thread: a connection stays on the loop it was
  // given, so no locks or cross-thread wake-ups between its steps. The first
  // loop also runs the acceptor.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  asio::io_context& io;
  size_t next_io = 0;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer slot_free;  // wakes the accept loop when a connection ends below the cap
  asio::steady_timer trim_timer;
  std::atomic<bool> trim_pending{false};
  Clock::time_point last_full_warning{};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  WorkerPool workers;
  std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
  util::Context ctx;  // parent of every request; cancelled only when shutdown gives up

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> killed{false};
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  std::atomic<size_t> active{0};
  bool serving = false, accept_done = false, stopped = false;
  Result<void> accept_result;

  Impl(ServerOptions o, Routes r, std::shared_ptr<util::Logger> l)
      : opts(std::move(o)),
        routes(std::make_shared<const Routes>(std::move(r))),
        log(l ? std::move(l) : util::Logger::Discard()),
        ios(makeLoops(opts.network_threads)),
        io(*ios.front()),
        slot_free(io),
        trim_timer(io),
        workers(static_cast<size_t>(std::max(1, opts.workers))) {}

  static std::vector<std::unique_ptr<asio::io_context>> makeLoops(int n) {
    if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }
  asio::io_context& NextLoop() { return *ios[next_io++ % ios.size()]; }

  // Options of the route that will answer method + target, when known.
  const RouteOptions* RouteFor(std::string_view method, std::string_view target) const {
    if (!routes->lookup) return nullptr;
    auto m = routes->lookup(method, target);
    return m.kind == RouteMatch::Found ? m.options : nullptr;
  }

  asio::awaitable<void> AcceptLoop();
  void Track(const std::shared_ptr<Conn>& c) {
    ++active;
    std::lock_guard l(mu);
    conns.insert(c);
  }
  void Untrack(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard l(mu);
      conns.erase(c);
    }
    if (active.fetch_sub(1) == opts.max_connections) asio::post(io, [this] { slot_free.cancel(); });
    cv.notify_all();
  }
  // After a large body: give freed memory back to the system once things
  // settle, at most once a second however many large bodies arrive.
  void TrimSoon() {
    if (trim_pending.exchange(true)) return;
    asio::post(io, [this] {
      trim_timer.expires_after(std::chrono::seconds(1));
      trim_timer.async_wait([this](error_code ec) {
        trim_pending = false;
        if (ec) return;
        ::malloc_trim(0);
        log->Debug("http_memory_trimmed");
      });
    });
  }
  void StopThreads();
};

struct Conn : std::enable_shared_from_this<Conn> {
  Server::Impl* srv;
  tcp::socket sock;
  asio::steady_timer watchdog;
  asio::steady_timer signal;  // woken by workers, streams and the peer watch
  beast::flat_buffer buf;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();
  Clock::time_point accepted;
  std::string peer;
  bool first = true;  // no request read yet
  bool idle = true;   // waiting for the first byte of a request
  bool closed = false;
  // Watch of the peer while a handler or a stream runs.
  bool watching = false, peer_gone = false;
  bool native_nb = false;  // the descriptor itself is in non-blocking mode (for sendfile)
  std::array<char, 4096> peek{};

  Conn(Server::Impl* s, tcp::socket so)
      : srv(s), sock(std::move(so)), watchdog(sock.get_executor()), signal(sock.get_executor()) {
    accepted = Clock::now();
    buf.max_size(kRequestHeadLimit * 4 + (1 << 20));
  }

  void SetDeadline(Clock::time_point t) {
    deadline = t;
    if (t < armed) watchdog.cancel();  // re-arm earlier
  }
  void ClearDeadline() { deadline = Clock::time_point::max(); }

  void StartWatchdog() {
    armed = deadline;
    watchdog.expires_at(armed);
    watchdog.async_wait([self = shared_from_this()](error_code) {
      if (self->closed) return;
      if (Clock::now() >= self->deadline) {
        self->Close();
        return;
      }
      self->StartWatchdog();
    });
  }

  void Close() {
    if (closed) return;
    closed = true;
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    watchdog.cancel();
    signal.cancel();
  }

  void Wake() { signal.cancel(); }
  // Callable from any thread.
  std::function<void()> Waker() {
    std::weak_ptr<Conn> w = shared_from_this();
    return [w] {
      if (auto c = w.lock()) asio::post(c->sock.get_executor(), [c] { c->Wake(); });
    };
  }

  asio::awaitable<void> WaitSignal() {
    signal.expires_at(Clock::time_point::max());
    co_await signal.async_wait(kTuple);
  }

  // Reads in the background to learn when the client goes away; bytes that
  // arrive meanwhile (a pipelined request) are kept for the next request.
  void StartWatch() {
    if (watching || peer_gone || closed) return;
    watching = true;
    sock.async_read_some(asio::buffer(peek), [self = shared_from_this()](error_code ec, size_t n) {
      self->watching = false;
      if (n > 0) {
        auto mb = self->buf.prepare(n);
        std::memcpy(mb.data(), self->peek.data(), n);
        self->buf.commit(n);
      }
      if (ec && ec != asio::error::operation_aborted) self->peer_gone = true;
      self->Wake();
    });
  }
  asio::awaitable<void> StopWatch() {
    if (watching) {
      error_code ec;
      sock.cancel(ec);
    }
    while (watching) co_await WaitSignal();
  }

  asio::awaitable<void> Run();
  // The three steps of a request.
  asio::awaitable<std::shared_ptr<Call>> ReadHead();
  asio::awaitable<bool> Dispatch(const std::shared_ptr<Call>& call);
  asio::awaitable<bool> WriteResponse(Call& call);

  // Gathered write of up to three buffers (no initializer lists across
  // co_await: g++ 12 miscompiles them in coroutines).
  asio::awaitable<bool> Write(asio::const_buffer a, asio::const_buffer b = {}, asio::const_buffer c = {}) {
    std::array<asio::const_buffer, 3> bufs{a, b, c};
    auto [ec, n] = co_await asio::async_write(sock, bufs, kTuple);
    co_return !ec;
  }
  asio::awaitable<bool> WriteFile(const std::string& head, FileBody& f);
  asio::awaitable<bool> WriteStream(const std::string& head, const std::shared_ptr<StreamBody>& s, bool chunked,
                                    bool head_only);
  asio::awaitable<void> ServeBodyRead(Call& call);
  asio::awaitable<void> LingerClose();
};

asio::awaitable<bool> Conn::WriteFile(const std::string& head, FileBody& f) {
  int fd = f.handle ? f.handle->fd() : -1;
  std::shared_ptr<FileHandle> own;
  if (fd < 0) {
    int o = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (o < 0) co_return false;
    own = std::make_shared<FileHandle>(o);
    fd = o;
  }
  // The head goes with MSG_MORE so it leaves in the same packet as the file's first bytes.
  size_t sent = 0;
  if (f.length > 0) {
    ssize_t n = ::send(sock.native_handle(), head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent = static_cast<size_t>(n);
  }
  if (sent < head.size()) {
    if (!co_await Write(asio::buffer(head.data() + sent, head.size() - sent))) co_return false;
  }
  off_t off = static_cast<off_t>(f.offset);
  uint64_t left = f.length;
  if (!native_nb) {  // each call is an ioctl: once per connection is enough
    error_code nb;
    sock.native_non_blocking(true, nb);
    native_nb = !nb;
  }
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, 1u << 30));
    ssize_t n = ::sendfile(sock.native_handle(), fd, &off, want);
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) co_return false;  // the file shrank under us
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, kTuple);
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Conn::WriteStream(const std::string& head, const std::shared_ptr<StreamBody>& s, bool chunked,
                                        bool head_only) {
  s->SetWaker(Waker());
  if (!co_await Write(asio::buffer(head))) co_return false;
  if (head_only) co_return true;
  StartWatch();
  bool ok = true;
  while (true) {
    if (closed || peer_gone || srv->killed) {
      ok = false;
      break;
    }
    std::optional<std::string> chunk = s->Poll();
    if (!chunk) {
      if (chunked) ok = co_await Write(asio::buffer("0\r\n\r\n", 5));
      break;
    }
    if (!chunk->empty()) {
      if (chunked) {
        std::string size = fmt::format("{:x}\r\n", chunk->size());
        ok = co_await Write(asio::buffer(size), asio::buffer(*chunk), asio::buffer("\r\n", 2));
      } else {
        ok = co_await Write(asio::buffer(*chunk));
      }
      if (!ok) break;
      continue;
    }
    co_await WaitSignal();
  }
  co_return ok;
}

// Serves one pending body read of the handler (if any) from the socket.
asio::awaitable<void> Conn::ServeBodyRead(Call& call) {
  char* out = nullptr;
  size_t n = 0;
  if (!call.pipe->Pending(out, n)) co_return;
  if (call.need_continue) {
    call.need_continue = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await Write(asio::buffer(kContinue.data(), kContinue.size()))) {
      call.pipe->Fail(Errorf("read request body: connection closed"));
      co_return;
    }
  }
  // The whole request, body included, has the read limit; an upload route
  // only has to keep its bytes coming.
  const RouteOptions* route = call.route;
  if (route && route->body_idle_timeout)
    SetDeadline(Clock::now() + *route->body_idle_timeout);
  else
    SetDeadline(call.started + srv->opts.read_timeout);
  BodyParser& parser = *call.body;
  while (true) {
    if (parser.is_done()) {
      call.pipe->Answer(size_t{0});
      break;
    }
    auto& body = parser.get().body();
    body.data = out;
    body.size = n;
    body.more = true;
    auto [ec, _] = co_await bhttp::async_read_some(sock, buf, parser, kTuple);
    size_t got = n - body.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (call.body_read + got > call.body_limit) {
      call.pipe->Fail(Error{ErrorKind::Invalid, "http: request body too large"});
      break;
    }
    if (ec) {
      call.pipe->Fail(Errorf("read request body: {}", ec.message()));
      break;
    }
    call.body_read += got;
    if (got > 0) {
      call.pipe->Answer(got);
      break;
    }
  }
  ClearDeadline();
}

// Step 1: the next request head. nullptr when the connection ends here: the
// peer left or was too slow, the server stops, or the head was refused (and
// that answered).
asio::awaitable<std::shared_ptr<Call>> Conn::ReadHead() {
  // Wait for the request's first byte: the keep-alive idle time, or the
  // header limit on a fresh connection.
  if (buf.size() == 0) {
    idle = true;
    if (srv->shutting_down) co_return nullptr;
    SetDeadline(first ? accepted + srv->opts.read_header_timeout : Clock::now() + srv->opts.idle_timeout);
    auto [ec, n] = co_await sock.async_read_some(buf.prepare(8192), kTuple);
    if (ec || n == 0) co_return nullptr;
    buf.commit(n);
  }
  idle = false;
  auto call = std::make_shared<Call>();
  call->started = first ? accepted : Clock::now();
  first = false;
  SetDeadline(call->started + srv->opts.read_header_timeout);

  HeadParse parsed;
  size_t searched = 0;
  while (true) {
    std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    size_t end = FindHeadEnd(have, searched);
    if (end != std::string_view::npos || have.size() >= kRequestHeadLimit) {
      parsed = parseHeadWith(call->body.emplace(), end == std::string_view::npos ? have : have.substr(0, end));
      if (parsed.kind == HeadParse::Incomplete) parsed.kind = HeadParse::Failed, parsed.status = 400;
      break;
    }
    searched = have.size() > 2 ? have.size() - 2 : 0;
    auto [ec, n] = co_await sock.async_read_some(buf.prepare(8192), kTuple);
    if (ec || n == 0) co_return nullptr;  // gone, or cut off by the header limit
    buf.commit(n);
  }
  if (parsed.kind == HeadParse::Failed) {
    std::string answer = errorAnswer(parsed.status, parsed.path);
    SetDeadline(Clock::now() + srv->opts.write_timeout);
    co_await Write(asio::buffer(answer));
    co_return nullptr;
  }
  buf.consume(parsed.consumed);
  call->head_done = Clock::now();

  RequestHead& h = parsed.head;
  Request& req = call->req;
  req.method = std::move(h.method);
  req.target = std::move(h.target);
  req.path = std::move(h.path);
  req.raw_query = std::move(h.raw_query);
  req.headers = std::move(h.headers);
  req.remote_addr = peer;
  req.peer_addr = peer;
  req.ctx = srv->ctx.WithCancel();
  call->version = h.version;
  call->keep_alive = h.keep_alive;
  call->route = srv->RouteFor(req.method, req.target);
  if (h.body == RequestHead::Body::None) {
    call->body.reset();
  } else {
    // The body stays on the wire until the route pulls it.
    call->need_continue = h.expect_continue;
    if (call->route && call->route->stream_body) call->body_limit = *call->route->stream_body;
    call->pipe = std::make_shared<BodyPipe>(Waker());
    req.body_reader = call->pipe.get();
  }
  co_return call;
}

// Step 2: run the handler (in place for a quick route, else on a worker) and
// wait for it, serving its body reads and watching the peer meanwhile. False
// when the connection was closed or the server gave up meanwhile.
asio::awaitable<bool> Conn::Dispatch(const std::shared_ptr<Call>& call) {
  ClearDeadline();
  auto routes = srv->routes;
  if (call->route && call->route->quick && !call->pipe) {
    runHandler(routes->handler, *call);
  } else {
    std::weak_ptr<Conn> weak = shared_from_this();
    srv->workers.Post([call, weak, routes, live = srv->liveness] {
      runHandler(routes->handler, *call);
      std::lock_guard l(live->mu);
      if (!live->alive) return;
      if (auto c = weak.lock()) asio::post(c->sock.get_executor(), [c] { c->Wake(); });
    });
  }
  while (!call->done) {
    if (closed || srv->killed) {
      call->req.ctx.Cancel();
      if (call->pipe) call->pipe->Fail(Errorf("read request body: connection closed"));
      co_return false;
    }
    // The client went away (or half-closed): tell the handler through its
    // context, but still answer, since a half-closed client may be waiting.
    if (peer_gone) call->req.ctx.Cancel();
    if (call->pipe) {
      co_await ServeBodyRead(*call);
      if (call->done) break;
    }
    if (!call->BodyLeft()) StartWatch();
    co_await WaitSignal();
  }
  co_await StopWatch();
  if (call->pipe) call->pipe->Fail(Errorf("read request body: handler returned"));
  // A body the route did not read (refused, or not wanted) is never parsed
  // as the next request: the connection ends after the answer.
  if (call->BodyLeft() || peer_gone) call->keep_alive = false;
  co_return true;
}

// Step 3: the response. True when the connection may serve another request.
asio::awaitable<bool> Conn::WriteResponse(Call& call) {
  Response& res = call.res;
  {
    auto& extra = call.req.response_headers.All();
    if (!extra.empty()) {
      std::vector<std::string> own;
      for (auto& [k, v] : res.headers.All()) own.push_back(k);
      for (auto& [k, v] : extra) {
        bool has = false;
        for (auto& o : own) has = has || util::EqualFold(o, k);
        if (!has) res.headers.Add(k, v);
      }
    }
  }
  bool keepAlive = call.keep_alive && !srv->shutting_down;
  const bool isHead = call.req.method == "HEAD";
  const bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  const bool chunked = res.stream && call.version >= 11 && !noBody;
  if (res.stream && !chunked) keepAlive = false;  // the body ends when the connection does

  std::string head;
  head.reserve(256);
  head += fmt::format("HTTP/1.1 {} {}\r\n", res.status, reasonOf(res.status));
  // The handler's own Connection header: "close" ends the connection after
  // this answer; "keep-alive" is repeated only if the connection stays open.
  bool saysKeepAlive = false;
  for (auto& [k, v] : res.headers.All()) {
    if (util::EqualFold(k, "Connection")) {
      std::string_view rest = v;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        auto token = util::TrimSpace(rest.substr(0, comma));
        if (util::EqualFold(token, "close")) keepAlive = false;
        if (util::EqualFold(token, "keep-alive")) saysKeepAlive = true;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
      continue;
    }
    if (util::EqualFold(k, "Content-Length") || util::EqualFold(k, "Transfer-Encoding")) continue;
    if (k.empty() || !headerSafe(k) || !headerSafe(v)) continue;
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  if (!res.headers.Has("Date")) head += "Date: " + httpDateNow() + "\r\n";
  const std::string_view body = res.Body();
  if (!noBody) {
    if (chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else if (res.file)
      head += fmt::format("Content-Length: {}\r\n", res.file->length);
    else if (!res.stream)
      head += fmt::format("Content-Length: {}\r\n", body.size());
  }
  if (!keepAlive)
    head += "Connection: close\r\n";
  else if (call.version < 11 || saysKeepAlive)
    head += "Connection: keep-alive\r\n";
  head += "\r\n";

  if (res.no_write_timeout || (call.route && call.route->no_write_timeout))
    ClearDeadline();
  else if (call.route && call.route->body_idle_timeout)
    SetDeadline(Clock::now() + srv->opts.write_timeout);  // the upload itself may have taken long
  else
    SetDeadline(call.head_done + srv->opts.write_timeout);
  bool ok;
  if (noBody || (isHead && !res.stream)) {
    ok = co_await Write(asio::buffer(head));
  } else if (res.stream) {
    ok = co_await WriteStream(head, res.stream, chunked, isHead);
  } else if (res.file) {
    ok = co_await WriteFile(head, *res.file);
  } else {
    ok = co_await Write(asio::buffer(head), asio::buffer(body.data(), body.size()));
  }
  if (res.stream) res.stream->Close();
  if (res.file && res.file->on_done) res.file->on_done();
  call.req.ctx.Cancel();
  co_return ok&& keepAlive;
}

// Closing while the client still sends a body it was never asked for would
// reset the connection and could destroy the answer before the client reads
// it: stop sending, and drain a bounded amount first.
asio::awaitable<void> Conn::LingerClose() {
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  SetDeadline(Clock::now() + kLingerTime);
  std::array<char, 16384> sink;
  uint64_t drained = 0;
  while (!closed && drained < kLingerBytes) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(sink), kTuple);
    if (rec || n == 0) break;
    drained += n;
  }
}

asio::awaitable<void> Conn::Run() {
  auto self = shared_from_this();
  StartWatchdog();
  while (!closed) {
    std::shared_ptr<Call> call = co_await ReadHead();
    if (!call) break;
    if (!co_await Dispatch(call)) break;
    const bool keep = co_await WriteResponse(*call);
    const bool bodyLeft = call->BodyLeft();
    // A large body read or written (an upload, the library list): what it
    // took is handed back to the system soon after.
    const bool large = call->body_read >= kTrimAfterBody || call->res.body.size() >= kTrimAfterAnswer;
    call.reset();
    if (large) srv->TrimSoon();
    if (!keep) {
      if (bodyLeft && !closed) co_await LingerClose();
      break;
    }
    co_await StopWatch();
  }
  Close();
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  std::chrono::milliseconds backoff{0};
  while (true) {
    // At the connection cap, leave newcomers in the listen queue until one ends.
    if (active >= opts.max_connections && !shutting_down) {
      auto now = Clock::now();
      if (last_full_warning == Clock::time_point{} || now - last_full_warning >= kFullWarningEvery) {
        last_full_warning = now;
        log->Warn("http_connections_full", {{"max_connections", opts.max_connections}});
      }
      slot_free.expires_at(Clock::time_point::max());
      co_await slot_free.async_wait(kTuple);
      if (shutting_down) break;
      continue;
    }
    auto [ec, sock] = co_await acceptor->async_accept(NextLoop(), kTuple);
    if (ec) {
      if (shutting_down || ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: wait a little and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::no_memory) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        log->Warn("http_accept_failed", {{"error", ec.message()}});
        asio::steady_timer t(acceptor->get_executor(), backoff);
        co_await t.async_wait(kTuple);
        continue;
      }
      std::lock_guard l(mu);
      accept_result = Errorf("accept: {}", ec.message());
      break;
    }
    backoff = std::chrono::milliseconds(0);
    if (shutting_down) {
      error_code ignore;
      sock.close(ignore);
      break;
    }
    error_code ignore;
    sock.set_option(tcp::no_delay(true), ignore);
    auto remote = sock.remote_endpoint(ignore);
    auto conn = std::make_shared<Conn>(this, std::move(sock));
    conn->peer = formatEndpoint(remote);
    Track(conn);
    auto ex = conn->sock.get_executor();
    asio::co_spawn(ex, conn->Run(), [this, conn](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          log->Error("http_connection_failed", {{"error", x.what()}});
        } catch (...) {
        }
        conn->Close();
      }
      Untrack(conn);
    });
  }
  {
    std::lock_guard l(mu);
    accept_done = true;
  }
  cv.notify_all();
}

void Server::Impl::StopThreads() {
  work.clear();
  for (auto& l : ios) l->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
}

Server::Server(ServerOptions opts, Routes routes, std::shared_ptr<util::Logger> log)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(routes), std::move(log))) {}

Server::Server(ServerOptions opts, Handler root, std::shared_ptr<util::Logger> log)
    : Server(opts, Routes{bufferedHandler(std::move(root), opts.max_body_bytes), {}}, std::move(log)) {}

Server::~Server() {
  bool running;
  {
    std::lock_guard l(impl_->mu);
    running = impl_->serving && !impl_->stopped;
  }
  if (running) (void)Shutdown(std::chrono::milliseconds(0));
  impl_->StopThreads();
  impl_->ctx.Cancel();
  if (size_t left = impl_->workers.Stop(impl_->opts.worker_stop_limit); left > 0)
    impl_->log->Warn("http_workers_abandoned", {{"count", left}});
  std::lock_guard l(impl_->liveness->mu);
  impl_->liveness->alive = false;
}

namespace {

// A peer that goes away while its answer is being written is that
// connection's error alone: sendfile has no MSG_NOSIGNAL, and the default
// SIGPIPE would end the whole server. Children get the default back
// (procutil resets it before exec).
void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

}  // namespace

Result<std::string> Server::Listen() {
  ignoreBrokenPipes();
  auto& im = *impl_;
  error_code ec;
  std::string host = im.opts.host.empty() ? "0.0.0.0" : im.opts.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    port = std::stoul(im.opts.port);
  } catch (...) {
    return Errorf("listen tcp {}:{}: invalid port", host, im.opts.port);
  }
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver res(im.io);
    auto results = res.resolve(host, im.opts.port, ec);
    if (ec || results.empty())
      return Errorf("listen tcp {}:{}: lookup {}: {}", host, im.opts.port, host, ec ? ec.message() : "no address");
    addr = results.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  std::string where =
      ep.address().is_v6() ? fmt::format("[{}]:{}", host, im.opts.port) : fmt::format("{}:{}", host, im.opts.port);
  tcp::acceptor acc(im.io);
  acc.open(ep.protocol(), ec);
  if (ec) return Errorf("listen tcp {}: socket: {}", where, ec.message());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Errorf("listen tcp {}: bind: {}", where, ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp {}: {}", where, ec.message());
  auto local = acc.local_endpoint(ec);
  im.acceptor.emplace(std::move(acc));
  return formatEndpoint(local);
}

Result<void> Server::Serve() {
  auto& im = *impl_;
  {
    std::lock_guard l(im.mu);
    if (!im.acceptor) return Errorf("serve: not listening");
    if (im.shutting_down || im.stopped) return {};
    im.serving = true;
  }
  for (auto& l : im.ios) im.work.push_back(asio::make_work_guard(*l));
  asio::co_spawn(im.acceptor->get_executor(), im.AcceptLoop(), [&im](std::exception_ptr e) {
    if (e) {
      std::lock_guard l(im.mu);
      im.accept_done = true;
      im.accept_result = Errorf("accept loop failed");
      im.cv.notify_all();
    }
  });
  for (auto& l : im.ios) im.threads.emplace_back([loop = l.get()] { loop->run(); });
  std::unique_lock l(im.mu);
  im.cv.wait(l, [&] { return im.accept_done; });
  return im.accept_result;
}

Result<void> Server::Shutdown(std::chrono::milliseconds limit) {
  auto& im = *impl_;
  auto until = Clock::now() + limit;
  im.shutting_down = true;
  bool serving;
  {
    std::lock_guard l(im.mu);
    serving = im.serving;
  }
  if (im.acceptor) {
    if (serving) {
      asio::post(im.acceptor->get_executor(), [&im] {
        error_code ec;
        im.acceptor->close(ec);
        im.slot_free.cancel();
      });
    } else {
      error_code ec;
      im.acceptor->close(ec);
      std::lock_guard l(im.mu);
      im.accept_done = true;
      im.stopped = true;
      im.cv.notify_all();
      return {};
    }
  }
  // Idle connections go now; busy ones close after their response.
  {
    std::lock_guard l(im.mu);
    for (auto& c : im.conns)
      asio::post(c->sock.get_executor(), [c] {
        if (c->idle) c->Close();
      });
  }
  Result<void> result;
  {
    std::unique_lock l(im.mu);
    bool drained = im.cv.wait_until(l, until, [&] { return im.conns.empty() && im.accept_done; });
    if (!drained) {
      result = Error{ErrorKind::Cancelled, "context deadline exceeded"};
      im.killed = true;
      l.unlock();
      im.ctx.Cancel();
      l.lock();
      for (auto& c : im.conns) asio::post(c->sock.get_executor(), [c] { c->Close(); });
      // Closed sockets end their coroutines promptly; a handler that ignores
      // its context keeps only its own call alive, not the connection.
      im.cv.wait_for(l, std::chrono::seconds(2), [&] { return im.conns.empty(); });
    }
    im.stopped = true;
  }
  im.StopThreads();
  return result;
}

}  // namespace korvel::http
