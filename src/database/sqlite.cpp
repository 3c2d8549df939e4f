#include "database/sqlite.hpp"

#include <sqlite3.h>

namespace korvel::database {

Error SqliteError(sqlite3* db, int rc) {
  int primary = rc & 0xff;
  ErrorKind kind = (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) ? ErrorKind::Busy
                   : primary == SQLITE_CONSTRAINT                     ? ErrorKind::Conflict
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
  sqlite3_stmt* s = owner_->Cached(sql, &err);
  if (!s) return err;
  return Stmt(db_, s);
}

Result<Tx> Conn::Begin() {
  TRY(Exec("BEGIN IMMEDIATE"));
  return Tx(this);
}

int64_t Conn::LastInsertId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int Conn::Changes() const { return db_ ? sqlite3_changes(db_) : 0; }

Result<std::shared_ptr<Db>> Db::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  return std::shared_ptr<Db>(new Db(db, path));
}

Db::~Db() { Close(); }

Conn Db::Acquire() {
  // Lock before reading db_, so a concurrent Close cannot leave us a stale handle.
  std::unique_lock l(mu_);
  sqlite3* raw = db_;
  return Conn(this, raw, std::move(l));
}

bool Db::IsOpen() const { return db_ != nullptr; }

void Db::Close() {
  std::lock_guard l(mu_);
  if (!db_) return;
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3_stmt* Db::Cached(std::string_view sql, Error* err) {
  if (!db_) {
    *err = closedError();
    return nullptr;
  }
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &s,
                              nullptr);
  if (rc != SQLITE_OK) {
    *err = SqliteError(db_, rc);
    return nullptr;
  }
  if (!s) {
    *err = Error{ErrorKind::Invalid, "sql: empty statement"};
    return nullptr;
  }
  cache_.emplace(std::move(key), s);
  return s;
}

}  // namespace korvel::database
