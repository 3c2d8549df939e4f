/*
 * Routes requests through a tree with one node per path segment, where a sub-router is a further
 * tree mounted on a node. Router methods fill the tree, Build wraps each mux's dispatch in its
 * middleware, and at run time Dispatch splits the target, searches the tree and calls the endpoint
 * or hands over to the mount. Match and the matcher from Build walk the same trees without running
 * anything. Copies of a Router share one Mux, and registration must be complete before Build,
 * because middleware and not-found handlers are fixed there.
 */
#include "http/router.hpp"

#include <charconv>
#include <map>
#include <stdexcept>

#include "util/text.hpp"

namespace korvel::http {

namespace detail {

struct Endpoint {
  Handler handler;
  RouteOptions options;
  // Kept here and not on the node, because patterns such as /a/{id} and /a/{name}/x share a
  // parameter node while naming it differently.
  std::vector<std::string> param_keys;  // names of the pattern's parameters, in order
};

struct Node {
  // std::less<> lets insertPath look up a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  // Endpoints by method, kept in registration order for the Allow header.
  std::vector<std::pair<std::string, Endpoint>> endpoints;
  // A sub-router answering this node and everything below it.
  std::shared_ptr<Mux> mount;
  Handler mount_handler;  // the sub-router wrapped in the mounting group's middleware

  const Endpoint* Find(std::string_view method) const {
    for (auto& [m, e] : endpoints)
      if (m == method) return &e;
    return nullptr;
  }
};

struct Mux {
  std::vector<Middleware> mws;
  Node root;
  Handler not_found;  // own, maybe empty
  // Not owning: the parent's node already owns this mux, and an owning pointer back would form a
  // cycle.
  Mux* parent = nullptr;
  // Counted from the start of the full path. A mux mounted at /api/v1 has depth 2, so for
  // /api/v1/books/7 its search starts at "books".
  size_t depth = 0;  // path segments consumed before this mux
  Handler compiled;  // mws around dispatch, set by Build
  Handler effective_not_found;

  Response Dispatch(Request& r) const;
};

}  // namespace detail

namespace {

using detail::Endpoint;
using detail::Mux;
using detail::Node;

// The callable Build returns.
struct RouterHandler {
  // Owns the whole tree, which the compiled handlers refer to only by raw pointers.
  std::shared_ptr<const Mux> mux;
  Response operator()(Request& r) const { return mux->compiled(r); }
};

// Innermost wrapper of a buffered route: its body is read only now, once
// routing and every middleware of the route let the request through.
Handler withBody(const RouteOptions& opts, Handler h) {
  // A streaming route gets r.body_reader untouched and reads the body itself.
  if (opts.stream_body) return h;
  return [h = std::move(h), limit = opts.body_limit](Request& r) -> Response {
    if (r.body_reader)
      if (auto refused = ReadBody(r, limit)) return std::move(*refused);
    return h(r);
  };
}

Handler chain(const std::vector<Middleware>& mws, Handler h) {
  // Wrapping from last to first makes the first middleware the outermost: {A, B} around h gives
  // A(B(h)).
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// Pattern segments; "{name}" marks a parameter.
std::vector<std::string_view> patternSegments(std::string_view p) {
  // The views point into p, which must outlive them. "/" gives no segments and "/a/" gives "a" and
  // "", just as SplitPath does, so a trailing slash is significant.
  std::vector<std::string_view> out;
  if (p.empty() || p.front() != '/') throw std::invalid_argument("route pattern must start with /");
  p.remove_prefix(1);
  if (p.empty()) return out;
  while (true) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// "{}" is too short to hold a name and counts as a literal.
bool isParam(std::string_view seg) { return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}'; }

// Returns the node for segs, creating missing ones. With keys null, the parameter names are not
// recorded.
Node* insertPath(Node* n, const std::vector<std::string_view>& segs, std::vector<std::string>* keys) {
  for (auto seg : segs) {
    if (isParam(seg)) {
      if (keys) keys->emplace_back(seg.substr(1, seg.size() - 2));
      if (!n->param) n->param = std::make_unique<Node>();
      n = n->param.get();
    } else {
      auto it = n->statics.find(seg);
      if (it == n->statics.end()) it = n->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      n = it->second.get();
    }
  }
  return n;
}

struct Found {
  const Endpoint* endpoint = nullptr;
  const Node* mount = nullptr;
};

// Depth-first: literal child, then parameter, then a mount that swallows the rest.
// Methods of nodes whose path matched but whose method did not go into allowed.
Found find(const Node& n, const std::vector<std::string>& segs, size_t i, std::string_view method,
           std::vector<std::string_view>& values, std::vector<std::string>& allowed) {
  if (i == segs.size()) {
    // An endpoint on the very node of a mount goes before the mount.
    if (auto* e = n.Find(method)) return {e, nullptr};
    for (auto& [m, e] : n.endpoints) {
      bool seen = false;
      // Several branches can match the same path, for example a literal and a parameter, so a
      // method may turn up twice.
      for (auto& a : allowed) seen = seen || a == m;
      if (!seen) allowed.push_back(m);
    }
    if (n.mount) return {nullptr, &n};
    return {};
  }
  if (auto it = n.statics.find(segs[i]); it != n.statics.end()) {
    // A failed literal branch falls back to the parameter: with /a/b and /{x}/c, the path /a/c
    // fails under "a" and then matches with x = "a".
    if (auto f = find(*it->second, segs, i + 1, method, values, allowed); f.endpoint || f.mount) return f;
  }
  // An empty segment never fills a parameter, so /users/ does not match /users/{id}.
  if (n.param && !segs[i].empty()) {
    values.push_back(segs[i]);
    if (auto f = find(*n.param, segs, i + 1, method, values, allowed); f.endpoint || f.mount) return f;
    // Without this, a value from the failed branch would shift those found later against
    // param_keys.
    values.pop_back();
  }
  // Tried after the children, so the deepest mount on the path wins.
  if (n.mount) return {nullptr, &n};
  return {};
}

Response methodNotAllowed(const std::vector<std::string>& allowed) {
  Response res(405);
  std::string allow;
  for (auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  res.headers.Set("Allow", allow);
  return res;
}

void compile(Mux& m, Node& n);

// Dispatch runs inside the mux's middleware, so its 404 and 405 answers pass through that
// middleware as well.
void compileMux(Mux& m) {
  m.effective_not_found = m.not_found;
  // Takes the handler of the nearest ancestor that has one.
  for (Mux* p = m.parent; !m.effective_not_found && p; p = p->parent) m.effective_not_found = p->not_found;
  if (!m.effective_not_found) m.effective_not_found = [](Request&) { return NotFoundResponse(); };
  compile(m, m.root);
  // A raw pointer, since a mux that stored a shared_ptr to itself in compiled would never be
  // freed.
  const Mux* self = &m;
  m.compiled = chain(m.mws, [self](Request& r) { return self->Dispatch(r); });
}

void compile(Mux& m, Node& n) {
  if (n.mount) {
    compileMux(*n.mount);
    // compileMux must come first, as this copies its result. A handler already set by Route stays,
    // because it carries the group's middleware.
    if (!n.mount_handler) n.mount_handler = n.mount->compiled;
  }
  for (auto& [k, c] : n.statics) compile(m, *c);
  if (n.param) compile(m, *n.param);
}

RouteMatch matchMux(const Mux& m, std::string_view method, const std::vector<std::string>& segs) {
  std::vector<std::string_view> values;
  std::vector<std::string> allowed;
  const Mux* mux = &m;
  while (true) {
    values.clear();
    // Methods collected in the outer mux must not turn the sub-router's not-found into a 405.
    allowed.clear();
    Found f = find(mux->root, segs, mux->depth, method, values, allowed);
    if (f.endpoint) return RouteMatch{RouteMatch::Found, &f.endpoint->options, {}};
    if (f.mount) {
      mux = f.mount->mount.get();
      continue;
    }
    if (!allowed.empty()) return RouteMatch{RouteMatch::MethodNotAllowed, nullptr, std::move(allowed)};
    return RouteMatch{};
  }
}

}  // namespace

Response detail::Mux::Dispatch(Request& r) const {
  auto segs = SplitPath(r.target);
  // A malformed percent escape is answered as not found.
  if (!segs) return effective_not_found(r);
  std::vector<std::string_view> values;
  std::vector<std::string> allowed;
  Found f = find(root, *segs, depth, r.method, values, allowed);
  if (f.endpoint) {
    for (size_t i = 0; i < values.size() && i < f.endpoint->param_keys.size(); ++i)
      r.params.emplace_back(f.endpoint->param_keys[i], std::string(values[i]));
    return f.endpoint->handler(r);
  }
  // Comes before the 405, so a mount takes the request even when a path below this mux matched
  // with another method.
  if (f.mount) return f.mount->mount_handler(r);
  if (!allowed.empty()) return methodNotAllowed(allowed);
  return effective_not_found(r);
}

Router::Router() : mux_(std::make_shared<Mux>()) {}

// On an inline router this affects only handlers registered through it afterwards. Otherwise it
// covers the whole mux, routes registered earlier included, since the chain is made at Build.
void Router::Use(Middleware mw) {
  if (inline_)
    inline_mws_.push_back(std::move(mw));
  else
    mux_->mws.push_back(std::move(mw));
}

Router Router::With(Middleware mw) const {
  // The copy shares the mux but has its own middleware list, so routes land in the same tree and
  // this router stays unchanged.
  Router g = *this;
  g.inline_ = true;
  g.inline_mws_.push_back(std::move(mw));
  return g;
}

void Router::Group(const std::function<void(Router&)>& fn) {
  Router g = *this;
  g.inline_ = true;
  fn(g);
}

void Router::Route(std::string_view prefix, const std::function<void(Router&)>& fn) {
  auto segs = patternSegments(prefix);
  auto sub = std::make_shared<Mux>();
  sub->parent = mux_.get();
  // Set before fn runs, because nested Route calls add to it.
  sub->depth = mux_->depth + segs.size();
  Router sr(sub);
  fn(sr);
  Node* n = insertPath(&mux_->root, segs, nullptr);
  n->mount = sub;
  if (!inline_mws_.empty()) {
    // The group's middleware runs before the sub-router's own.
    const Mux* raw = sub.get();
    // Looks up compiled when a request comes in, as it is still empty at this point.
    n->mount_handler = chain(inline_mws_, [raw](Request& r) { return raw->compiled(r); });
  }
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts) {
  auto segs = patternSegments(pattern);
  Endpoint e;
  Node* n = insertPath(&mux_->root, segs, &e.param_keys);
  // The body is read innermost, so group middleware can refuse a request before its body is
  // buffered.
  e.handler = chain(inline_mws_, withBody(opts, std::move(h)));
  e.options = opts;
  for (auto& [m, old] : n->endpoints)
    if (m == method) {
      // Registering a method again on the same path replaces the endpoint, parameter names and
      // options included.
      old = std::move(e);
      return;
    }
  n->endpoints.emplace_back(std::string(method), std::move(e));
}

void Router::NotFound(Handler h) { mux_->not_found = std::move(h); }

Routes Router::Build() {
  compileMux(*mux_);
  std::shared_ptr<const Mux> mux = mux_;
  return Routes{RouterHandler{mux}, [mux](std::string_view method, std::string_view target) {
                  auto segs = SplitPath(target);
                  if (!segs) return RouteMatch{};
                  return matchMux(*mux, method, *segs);
                }};
}

// Needs only the tree and the depths, so it also works before Build.
RouteMatch Router::Match(std::string_view method, std::string_view target) const {
  auto segs = SplitPath(target);
  if (!segs) return {};
  return matchMux(*mux_, method, *segs);
}

// nullopt means the handler may go on, with the body in r.body if there was one to read; a
// Response is the refusal to send.
std::optional<Response> ReadBody(Request& r, uint64_t limit) {
  BodyReader* in = r.body_reader;
  if (!in) return std::nullopt;
  // Cleared first, so a second call does nothing even if this one fails.
  r.body_reader = nullptr;
  auto tooLarge = [] { return Response::Text(413, "413 Request Entity Too Large"); };
  std::string body;
  if (auto cl = r.headers.Get("Content-Length"); !cl.empty()) {
    uint64_t declared = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), declared);
    // An unreadable length is ignored; the limit still applies to the bytes that arrive.
    if (ec == std::errc() && end == cl.data() + cl.size()) {
      if (declared > limit) return tooLarge();
      body.reserve(static_cast<size_t>(declared));
    }
  }
  constexpr size_t kStep = 64 << 10;
  while (true) {
    // One byte past the limit tells an exact fit from an overflow.
    uint64_t room = (limit == UINT64_MAX ? limit : limit + 1) - body.size();
    // For a limit of 100 the first read asks for 101 bytes. After exactly 100, room is 1 and the
    // next read finds the end; it never drops to 0, which would look like the end of the body.
    size_t want = static_cast<size_t>(std::min<uint64_t>(room, std::max(kStep, body.capacity() - body.size())));
    size_t had = body.size();
    body.resize(had + want);
    auto n = in->Read(body.data() + had, want);
    if (!n) {
      if (n.error().kind == ErrorKind::Invalid) return tooLarge();
      return Response::Text(400, "400 Bad Request");
    }
    // Cuts off the part of the enlarged string that the read did not fill.
    body.resize(had + *n);
    if (*n == 0) break;
    if (body.size() > limit) return tooLarge();
  }
  r.body = std::move(body);
  return std::nullopt;
}

Response NotFoundResponse() { return Response::Text(404, "404 page not found"); }

// Splits before decoding, so "/a%2Fb" is the single segment "a/b". Both "" and "/" give an empty
// list, and a broken escape gives nullopt.
std::optional<std::vector<std::string>> SplitPath(std::string_view target) {
  auto q = target.find('?');
  std::string_view p = target.substr(0, q);
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return out;
  while (true) {
    auto slash = p.find('/');
    std::string_view raw = p.substr(0, slash);
    std::string seg;
    seg.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        seg += raw[i];
        continue;
      }
      if (i + 2 >= raw.size()) return std::nullopt;
      int h = util::HexValue(raw[i + 1]), l = util::HexValue(raw[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      seg += static_cast<char>(h * 16 + l);
      i += 2;
    }
    out.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace korvel::http
