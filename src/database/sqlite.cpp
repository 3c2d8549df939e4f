#include "database/sqlite.hpp"

#include <sqlite3.h>

namespace korvel::database {

Error SqliteError(sqlite3* db, int rc) {
  int primary = rc & 0xff;
  ErrorKind kind = (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) ? ErrorKind::Busy
                   : primary == SQLITE_CONSTRAINT                       ? ErrorKind::Conflict
                                                                        : ErrorKind::Other;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error{kind, msg ? msg : sqlite3_errstr(rc)};
}

Stmt::~Stmt() {
  if (s_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Stmt& Stmt::Bind(int idx, int64_t v) {
  sqlite3_bind_int64(s_, idx, v);
  return *this;
}
Stmt& Stmt::Bind(int idx, double v) {
  sqlite3_bind_double(s_, idx, v);
  return *this;
}
Stmt& Stmt::Bind(int idx, std::string_view v) {
  sqlite3_bind_text64(s_, idx, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::BindView(int idx, std::string_view v) {
  sqlite3_bind_text64(s_, idx, v.data() ? v.data() : "", v.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::BindBlob(int idx, std::string_view v) {
  sqlite3_bind_blob64(s_, idx, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::BindNull(int idx) {
  sqlite3_bind_null(s_, idx);
  return *this;
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqliteError(db_, rc);
}

Result<void> Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) {
      sqlite3_reset(s_);
      return tl::make_unexpected(r.error());
    }
    if (!*r) {
      sqlite3_reset(s_);
      return {};
    }
  }
}

void Stmt::Reset() { sqlite3_reset(s_); }

bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(s_, col); }
std::string_view Stmt::TextView(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(s_, col))};
}
std::string Stmt::Text(int col) const { return std::string(TextView(col)); }
std::optional<int64_t> Stmt::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}
std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}
int Stmt::ColumnCount() const { return sqlite3_column_count(s_); }

Tx::~Tx() {
  if (open_) (void)Rollback();
}

Result<void> Tx::Commit() {
  if (!open_) return Error{ErrorKind::Other, "transaction already finished"};
  open_ = false;
  auto r = conn_->Exec("COMMIT");
  if (!r) {
    (void)conn_->Exec("ROLLBACK");
    return r;
  }
  return {};
}

Result<void> Tx::Rollback() {
  if (!open_) return {};
  open_ = false;
  return conn_->Exec("ROLLBACK");
}

namespace {
Error closedError() { return Error{ErrorKind::Other, "sql: database is closed"}; }
}  // namespace

Result<void> Conn::Exec(std::string_view sql) {
  // A task that outlived the shutdown gets an error, not a use-after-free.
  if (!db_) return closedError();
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(db_, rc);
    if (err) {
      e.message = err;
      sqlite3_free(err);
    }
    return e;
  }
  return {};
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  Error err;
  sqlite3_stmt* s = c_->Cached(sql, &err);
  if (!s) return err;
  return Stmt(db_, s);
}

Result<Tx> Conn::Begin() {
  TRY(Exec("BEGIN IMMEDIATE"));
  return Tx(this);
}

int64_t Conn::LastInsertId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int Conn::Changes() const { return db_ ? sqlite3_changes(db_) : 0; }
bool Conn::ReadOnly() const { return c_->read_only; }

Conn::~Conn() {
  if (c_) owner_->released(c_);
}

namespace detail {

void Connection::Lock() {
  if (HeldHere()) {
    ++depth;
    return;
  }
  mu.lock();
  owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth = 1;
}

bool Connection::TryLock() {
  if (HeldHere()) {
    ++depth;
    return true;
  }
  if (!mu.try_lock()) return false;
  owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth = 1;
  return true;
}

bool Connection::Unlock() {
  if (--depth > 0) return false;
  owner.store(std::thread::id(), std::memory_order_relaxed);
  mu.unlock();
  return true;
}

sqlite3_stmt* Connection::Cached(std::string_view sql, Error* err) {
  if (!db) {
    *err = closedError();
    return nullptr;
  }
  std::string key(sql);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    *err = SqliteError(db, rc);
    return nullptr;
  }
  if (!s) {
    *err = Error{ErrorKind::Invalid, "sql: empty statement"};
    return nullptr;
  }
  cache.emplace(std::move(key), s);
  return s;
}

void Connection::CloseLocked() {
  if (!db) return;
  for (auto& [sql, s] : cache) sqlite3_finalize(s);
  cache.clear();
  sqlite3_close_v2(db);
  db = nullptr;
}

}  // namespace detail

namespace {

// flags carry the threading mode too: FULLMUTEX for the writer, NOMUTEX for
// a reader, which only ever runs under its Conn's exclusive hold, so
// SQLite's own lock around every step and column read would be pure cost.
sqlite3* openRaw(const std::string& path, int flags, Error* err) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    *err = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

bool hasFile(const std::string& path) {
  return !path.empty() && path != ":memory:" && path.find("mode=memory") == std::string::npos;
}

}  // namespace

Result<std::shared_ptr<Db>> Db::Open(const std::string& path) {
  Error err;
  sqlite3* db = openRaw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, &err);
  if (!db) return err;
  return std::shared_ptr<Db>(new Db(db, path));
}

Db::Db(sqlite3* db, std::string path) : path_(std::move(path)) { writer_.db = db; }

Db::~Db() { Close(); }

Result<void> Db::OpenReaders(int count, const std::function<Result<void>(Conn&)>& setup) {
  if (!hasFile(path_) || !readers_.empty()) return {};
  std::vector<std::unique_ptr<detail::Connection>> opened;
  auto closeAll = [&] {
    for (auto& c : opened) c->CloseLocked();
  };
  for (int i = 0; i < count; ++i) {
    Error err;
    sqlite3* raw = openRaw(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, &err);
    if (!raw) {
      closeAll();
      return Wrap(err, "open reader");
    }
    auto c = std::make_unique<detail::Connection>();
    c->db = raw;
    c->read_only = true;
    opened.push_back(std::move(c));
    auto* last = opened.back().get();
    last->Lock();
    Result<void> r;
    {
      Conn conn(this, last);
      r = setup(conn);
    }
    if (!r) {
      closeAll();
      return Wrap(r.error(), "set up reader");
    }
  }
  // Another connection sees the commits of every other one in its data
  // version, the writer's and other processes' alike.
  Error err;
  sqlite3* raw = openRaw(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, &err);
  if (!raw) {
    closeAll();
    return Wrap(err, "open reader");
  }
  watch_ = std::make_unique<detail::Connection>();
  watch_->db = raw;
  watch_->read_only = true;
  readers_ = std::move(opened);
  return {};
}

uint64_t Db::Generation() {
  const uint64_t written = generation_.load(std::memory_order_acquire);
  if (!watch_) return written;
  watch_->Lock();
  int64_t seen = -1;
  Error err;
  if (sqlite3_stmt* st = watch_->db ? watch_->Cached("PRAGMA data_version", &err) : nullptr) {
    if (sqlite3_step(st) == SQLITE_ROW) seen = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
  }
  watch_->Unlock();
  // Unknown: a value never given before, so nothing kept is taken as current.
  if (seen < 0) return generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Both only grow, so their sum moves whenever either does.
  return written + static_cast<uint64_t>(seen);
}

Conn Db::Acquire() {
  writer_.Lock();
  return Conn(this, &writer_);
}

Conn Db::Read() {
  // Inside a write transaction the writer is the only connection that sees it.
  if (readers_.empty() || writer_.HeldHere()) return Acquire();
  for (auto& r : readers_)
    if (r->HeldHere()) {
      r->Lock();
      return Conn(this, r.get());
    }
  const size_t n = readers_.size();
  std::unique_lock l(pool_mu_);
  for (;;) {
    // Start at a moving index so the readers' caches all warm up.
    size_t start = next_reader_.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
      auto* r = readers_[(start + i) % n].get();
      if (r->TryLock()) return Conn(this, r);
    }
    pool_cv_.wait(l);
  }
}

void Db::released(detail::Connection* c) {
  // Counted before the writer is let go, once its writes are committed (a
  // transaction never outlives the hold that began it).
  if (c == &writer_ && c->depth == 1 && c->db) {
    const int64_t changes = sqlite3_total_changes64(c->db);
    if (changes != writer_changes_) {
      writer_changes_ = changes;
      generation_.fetch_add(1, std::memory_order_release);
    }
  }
  if (!c->Unlock() || !c->read_only) return;
  // Taking the pool lock orders this with a Read that has just found every
  // reader busy and is about to wait, so the wake-up cannot be lost.
  { std::lock_guard l(pool_mu_); }
  pool_cv_.notify_one();
}

bool Db::IsOpen() const { return writer_.db != nullptr; }

void Db::Close() {
  // Readers first: a thread holding a reader may be waiting for the writer.
  for (auto& r : readers_) {
    r->Lock();
    r->CloseLocked();
    r->Unlock();
  }
  if (watch_) {
    watch_->Lock();
    watch_->CloseLocked();
    watch_->Unlock();
  }
  writer_.Lock();
  writer_.CloseLocked();
  writer_.Unlock();
}

}  // namespace korvel::database
