// The HTTP/1.1 server on Asio + Beast. One coroutine per connection reads
// requests (Beast's parser), hands each to the worker pool (or, for a route
// marked quick, runs it in place), and writes the response itself: strings in one gathered write, files with sendfile,
// streams as chunks whenever the stream wakes it. Per-phase time limits are
// enforced by one watchdog timer per connection.
#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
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
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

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
constexpr size_t kHeaderLimit = 64 << 10;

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
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string plainHead(int status, std::string_view reason, size_t len) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, reason, len);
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

// One request handed to the worker pool; shared so that a connection may go
// away while its handler still runs.
struct Call {
  Request req;
  Response res;
  std::atomic<bool> done{false};
  std::shared_ptr<BodyPipe> pipe;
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

}  // namespace

struct Conn;

struct Server::Impl {
  ServerOptions opts;
  Handler root;
  std::shared_ptr<util::Logger> log;
  // Options of the route that will answer method + target, when the root is a router.
  std::function<const RouteOptions*(std::string_view, std::string_view)> route_options;

  // One event loop per network thread: a connection stays on the loop it was
  // given, so no locks or cross-thread wake-ups between its steps. The first
  // loop also runs the acceptor.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  asio::io_context& io;
  size_t next_io = 0;
  std::optional<tcp::acceptor> acceptor;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  asio::thread_pool workers;
  util::Context ctx;  // parent of every request; cancelled only when shutdown gives up

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> killed{false};
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  bool serving = false, accept_done = false, stopped = false;
  Result<void> accept_result;

  Impl(ServerOptions o, Handler h, std::shared_ptr<util::Logger> l)
      : opts(std::move(o)), root(std::move(h)), log(l ? std::move(l) : util::Logger::Discard()),
        ios(makeLoops(opts.network_threads)), io(*ios.front()),
        workers(static_cast<size_t>(std::max(1, opts.workers))) {
    if (auto* rh = root.target<RouterHandler>()) {
      RouterHandler copy = *rh;
      route_options = [copy](std::string_view m, std::string_view t) -> const RouteOptions* {
        auto match = copy.Match(m, t);
        return match.kind == RouteMatch::Found ? match.options : nullptr;
      };
    }
  }

  static std::vector<std::unique_ptr<asio::io_context>> makeLoops(int n) {
    if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }
  asio::io_context& NextLoop() { return *ios[next_io++ % ios.size()]; }

  asio::awaitable<void> AcceptLoop();
  void Track(const std::shared_ptr<Conn>& c) {
    std::lock_guard l(mu);
    conns.insert(c);
  }
  void Untrack(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard l(mu);
      conns.erase(c);
    }
    cv.notify_all();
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
  bool idle = true;      // waiting for the first byte of a request
  bool closed = false;
  // Watch of the peer while a handler or a stream runs.
  bool watching = false, peer_gone = false;
  bool native_nb = false;  // the descriptor itself is in non-blocking mode (for sendfile)
  std::array<char, 4096> peek{};

  Conn(Server::Impl* s, tcp::socket so)
      : srv(s), sock(std::move(so)), watchdog(sock.get_executor()), signal(sock.get_executor()) {
    accepted = Clock::now();
    buf.max_size(kHeaderLimit * 4 + (1 << 20));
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
  asio::awaitable<void> ServeBodyRead(Call& call, bhttp::request_parser<bhttp::buffer_body>& parser,
                                      uint64_t limit, uint64_t& total, bool& need_continue);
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

asio::awaitable<void> Conn::ServeBodyRead(Call& call, bhttp::request_parser<bhttp::buffer_body>& parser,
                                          uint64_t limit, uint64_t& total, bool& need_continue) {
  char* out = nullptr;
  size_t n = 0;
  if (!call.pipe->Pending(out, n)) co_return;
  if (need_continue) {
    need_continue = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await Write(asio::buffer(kContinue.data(), kContinue.size()))) {
      call.pipe->Fail(Errorf("read request body: connection closed"));
      co_return;
    }
  }
  while (true) {
    if (parser.is_done()) {
      call.pipe->Answer(size_t{0});
      co_return;
    }
    auto& body = parser.get().body();
    body.data = out;
    body.size = n;
    body.more = true;
    auto [ec, _] = co_await bhttp::async_read_some(sock, buf, parser, kTuple);
    size_t got = n - body.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::body_limit || total + got > limit) {
      call.pipe->Fail(Error{ErrorKind::Invalid, "http: request body too large"});
      co_return;
    }
    if (ec) {
      call.pipe->Fail(Errorf("read request body: {}", ec.message()));
      co_return;
    }
    total += got;
    if (got > 0) {
      call.pipe->Answer(got);
      co_return;
    }
  }
}

asio::awaitable<void> Conn::Run() {
  auto self = shared_from_this();
  StartWatchdog();
  bool first = true;
  while (!closed) {
    // Wait for the request's first byte: the keep-alive idle time, or the
    // header limit on a fresh connection.
    if (buf.size() == 0) {
      idle = true;
      if (srv->shutting_down) break;
      SetDeadline(first ? accepted + srv->opts.read_header_timeout : Clock::now() + srv->opts.idle_timeout);
      auto [ec, n] = co_await sock.async_read_some(buf.prepare(8192), kTuple);
      if (ec || n == 0) break;
      buf.commit(n);
    }
    idle = false;
    const Clock::time_point t0 = first ? accepted : Clock::now();
    first = false;

    SetDeadline(t0 + srv->opts.read_header_timeout);
    bhttp::request_parser<bhttp::empty_body> hp;
    hp.header_limit(kHeaderLimit);
    hp.body_limit(std::numeric_limits<std::uint64_t>::max());  // each way of reading the body sets its own
    auto [hec, hn] = co_await bhttp::async_read_header(sock, buf, hp, kTuple);
    if (hec) {
      std::string_view reason;
      int status = 0;
      if (hec == bhttp::error::header_limit || hec == bhttp::error::buffer_overflow) {
        status = 431;
        reason = "Request Header Fields Too Large";
      } else if (hec != asio::error::eof && hec != asio::error::operation_aborted && hec != asio::error::bad_descriptor &&
                 hec != asio::error::connection_reset && !closed) {
        status = 400;
        reason = "Bad Request";
      }
      if (status) {
        std::string body = fmt::format("{} {}", status, reason);
        std::string head = plainHead(status, reason, body.size());
        SetDeadline(Clock::now() + srv->opts.write_timeout);
        co_await Write(asio::buffer(head), asio::buffer(body));
      }
      break;
    }
    const Clock::time_point headersDone = Clock::now();
    auto& msg = hp.get();

    Request req;
    req.method = std::string(msg.method_string());
    std::string_view target(msg.target().data(), msg.target().size());
    if (target.starts_with("http://") || target.starts_with("https://")) {
      auto p = target.find('/', target.find("://") + 3);
      target = p == std::string_view::npos ? std::string_view("/") : target.substr(p);
    }
    std::optional<std::string> path;
    if (!target.empty() && target.front() == '/') {
      auto q = target.find('?');
      path = unescapePath(target.substr(0, q));
      if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    }
    if (!path) {
      static constexpr std::string_view kBody = "400 Bad Request";
      std::string head = plainHead(400, "Bad Request", kBody.size());
      SetDeadline(Clock::now() + srv->opts.write_timeout);
      co_await Write(asio::buffer(head), asio::buffer(kBody.data(), kBody.size()));
      break;
    }
    req.target = std::string(target);
    req.path = std::move(*path);
    for (auto& f : msg) req.headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                                        std::string_view(f.value().data(), f.value().size()));
    req.remote_addr = peer;
    req.peer_addr = peer;
    req.ctx = srv->ctx.WithCancel();
    bool keepAlive = msg.keep_alive();
    const unsigned version = msg.version();
    const bool isHead = req.method == "HEAD";

    const bool hasBody = !hp.is_done();
    bool needContinue = hasBody && util::EqualFold(req.headers.Get("Expect"), "100-continue");
    const RouteOptions* route = srv->route_options ? srv->route_options(req.method, req.target) : nullptr;
    std::optional<uint64_t> streamLimit;
    if (hasBody && route) streamLimit = route->stream_body;

    // A buffered body is read here, before any worker is involved.
    SetDeadline(t0 + srv->opts.read_timeout);
    std::optional<bhttp::request_parser<bhttp::buffer_body>> streamParser;
    if (hasBody && !streamLimit) {
      auto len = hp.content_length();
      bool tooLarge = len && *len > srv->opts.max_body_bytes;
      if (!tooLarge) {
        if (needContinue) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!co_await Write(asio::buffer(kContinue.data(), kContinue.size()))) break;
        }
        bhttp::request_parser<bhttp::string_body> bp(std::move(hp));
        bp.body_limit(srv->opts.max_body_bytes);
        auto [bec, bn] = co_await bhttp::async_read(sock, buf, bp, kTuple);
        if (bec == bhttp::error::body_limit) {
          tooLarge = true;
        } else if (bec) {
          break;
        } else {
          req.body = std::move(bp.get().body());
        }
      }
      if (tooLarge) {
        static constexpr std::string_view kBody = "413 Request Entity Too Large";
        std::string head = plainHead(413, "Request Entity Too Large", kBody.size());
        SetDeadline(Clock::now() + srv->opts.write_timeout);
        co_await Write(asio::buffer(head), asio::buffer(kBody.data(), kBody.size()));
        break;
      }
    } else if (hasBody) {
      streamParser.emplace(std::move(hp));
      streamParser->body_limit(*streamLimit);
    }
    if (!streamParser) ClearDeadline();

    // Hand the request to a worker and wait for it, serving its body reads
    // and watching the peer meanwhile.
    auto call = std::make_shared<Call>();
    call->req = std::move(req);
    if (streamParser) {
      call->pipe = std::make_shared<BodyPipe>(Waker());
      call->req.body_reader = call->pipe.get();
    }
    if (route && route->quick && !streamParser) {
      runHandler(srv->root, *call);
    } else {
      std::weak_ptr<Conn> weak = self;
      Handler* root = &srv->root;
      asio::post(srv->workers, [call, weak, root] {
        runHandler(*root, *call);
        if (auto c = weak.lock()) asio::post(c->sock.get_executor(), [c] { c->Wake(); });
      });
    }
    uint64_t bodyTotal = 0;
    bool abandoned = false;
    while (!call->done) {
      if (closed || srv->killed) {
        abandoned = true;
        break;
      }
      // The client went away (or half-closed): tell the handler through its
      // context, but still answer, since a half-closed client may be waiting.
      if (peer_gone) call->req.ctx.Cancel();
      if (streamParser) {
        co_await ServeBodyRead(*call, *streamParser, *streamLimit, bodyTotal, needContinue);
        if (streamParser->is_done()) {
          streamParser.reset();
          ClearDeadline();
        }
        if (call->done) break;
      }
      if (!streamParser) StartWatch();
      co_await WaitSignal();
    }
    if (abandoned) {
      call->req.ctx.Cancel();
      if (call->pipe) call->pipe->Fail(Errorf("read request body: connection closed"));
      break;
    }
    co_await StopWatch();
    if (call->pipe) call->pipe->Fail(Errorf("read request body: handler returned"));
    if (streamParser && !streamParser->is_done()) keepAlive = false;  // unread body left on the wire
    if (peer_gone) keepAlive = false;

    // Write the response.
    Response& res = call->res;
    {
      auto& extra = call->req.response_headers.All();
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
    if (srv->shutting_down) keepAlive = false;
    const bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    const bool chunked = res.stream && version >= 11 && !noBody;
    if (res.stream && !chunked) keepAlive = false;  // the body ends when the connection does

    std::string head;
    head.reserve(256);
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
    head += fmt::format("HTTP/1.1 {} {}\r\n", res.status, std::string_view(reason.data(), reason.size()));
    for (auto& [k, v] : res.headers.All()) {
      if (util::EqualFold(k, "Content-Length") || util::EqualFold(k, "Transfer-Encoding") || util::EqualFold(k, "Connection")) continue;
      if (k.empty() || !headerSafe(k) || !headerSafe(v)) continue;
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    if (!res.headers.Has("Date")) head += "Date: " + httpDateNow() + "\r\n";
    std::string_view body;
    if (res.static_body)
      body = *res.static_body;
    else
      body = res.body;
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
    else if (version < 11)
      head += "Connection: keep-alive\r\n";
    head += "\r\n";

    if (res.no_write_timeout)
      ClearDeadline();
    else
      SetDeadline(headersDone + srv->opts.write_timeout);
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
    call->req.ctx.Cancel();
    if (!ok || !keepAlive) break;
    co_await StopWatch();
  }
  Close();
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  std::chrono::milliseconds backoff{0};
  while (true) {
    auto [ec, sock] = co_await acceptor->async_accept(NextLoop(), kTuple);
    if (ec) {
      if (shutting_down || ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: wait a little and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::no_memory) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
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

Server::Server(ServerOptions opts, Handler root, std::shared_ptr<util::Logger> log)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(root), std::move(log))) {}

Server::~Server() {
  bool running;
  {
    std::lock_guard l(impl_->mu);
    running = impl_->serving && !impl_->stopped;
  }
  if (running) (void)Shutdown(std::chrono::milliseconds(0));
  impl_->StopThreads();
  impl_->workers.join();
}

Result<std::string> Server::Listen() {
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
    if (ec || results.empty()) return Errorf("listen tcp {}:{}: lookup {}: {}", host, im.opts.port, host, ec ? ec.message() : "no address");
    addr = results.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  std::string where = ep.address().is_v6() ? fmt::format("[{}]:{}", host, im.opts.port) : fmt::format("{}:{}", host, im.opts.port);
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
