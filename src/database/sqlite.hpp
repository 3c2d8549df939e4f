#pragma once
// A small RAII layer over the SQLite C API. The process holds one connection;
// every use goes through Db::Acquire(), which locks it for the caller's scope
// (recursively, so a repository method may call another inside a transaction).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace korvel::database {

class Conn;

// A prepared statement borrowed from the connection's cache. Reset and
// unbound when the handle is destroyed. Parameters are 1-based, columns 0-based.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& Bind(int idx, int64_t v);
  Stmt& Bind(int idx, int v) { return Bind(idx, static_cast<int64_t>(v)); }
  Stmt& Bind(int idx, bool v) { return Bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& Bind(int idx, double v);
  Stmt& Bind(int idx, std::string_view v);
  Stmt& Bind(int idx, const std::string& v) { return Bind(idx, std::string_view(v)); }
  Stmt& Bind(int idx, const char* v) { return Bind(idx, std::string_view(v)); }
  // Binds the text without copying it: it must stay valid and unchanged until
  // the statement is run and this handle is gone (for bulk writes).
  Stmt& BindView(int idx, std::string_view v);
  Stmt& BindBlob(int idx, std::string_view v);
  Stmt& BindNull(int idx);
  template <class T>
  Stmt& Bind(int idx, const std::optional<T>& v) {
    return v ? Bind(idx, *v) : BindNull(idx);
  }
  // Binds every argument in order from parameter 1.
  template <class... A>
  Stmt& BindAll(const A&... a) {
    int i = 1;
    (Bind(i++, a), ...);
    return *this;
  }

  // Advances one row: true when a row is ready, false when done.
  Result<bool> Step();
  // Runs to completion (for INSERT/UPDATE/DELETE), then resets so the same
  // handle can be bound and run again (one row per loop iteration).
  Result<void> Run();
  // Back to the start, bindings kept; needed before re-binding after Step.
  void Reset();

  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::string_view TextView(int col) const;  // valid until the next Step
  std::optional<int64_t> OptInt(int col) const;
  std::optional<std::string> OptText(int col) const;
  int ColumnCount() const;

 private:
  friend class Conn;
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  sqlite3* db_;
  sqlite3_stmt* s_;
};

class Db;

// An open transaction; rolls back on destruction unless committed.
class Tx {
 public:
  Tx(Tx&& o) noexcept : conn_(o.conn_), open_(o.open_) { o.open_ = false; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Result<void> Commit();
  Result<void> Rollback();

 private:
  friend class Conn;
  explicit Tx(Conn* c) : conn_(c), open_(true) {}
  Conn* conn_;
  bool open_;
};

// Exclusive use of the connection for the lifetime of this object.
class Conn {
 public:
  Conn(Conn&&) = default;
  ~Conn() = default;

  Result<void> Exec(std::string_view sql);  // one or more statements, no parameters
  Result<Stmt> Prepare(std::string_view sql);  // cached by text
  Result<Tx> Begin();  // BEGIN IMMEDIATE
  int64_t LastInsertId() const;
  int Changes() const;
  sqlite3* Raw() const { return db_; }

  // Runs sql with the given parameters and no result rows.
  template <class... A>
  Result<void> Run(std::string_view sql, const A&... a) {
    auto st = TRY(Prepare(sql));
    st.BindAll(a...);
    return st.Run();
  }
  // First column of the first row; NotFound when there is no row.
  template <class... A>
  Result<int64_t> QueryInt(std::string_view sql, const A&... a) {
    auto st = TRY(Prepare(sql));
    st.BindAll(a...);
    if (!TRY(st.Step())) return Error{ErrorKind::NotFound, "sql: no rows in result set"};
    return st.Int(0);
  }
  template <class... A>
  Result<std::string> QueryText(std::string_view sql, const A&... a) {
    auto st = TRY(Prepare(sql));
    st.BindAll(a...);
    if (!TRY(st.Step())) return Error{ErrorKind::NotFound, "sql: no rows in result set"};
    return st.Text(0);
  }

 private:
  friend class Db;
  Conn(Db* owner, sqlite3* db, std::unique_lock<std::recursive_mutex> l)
      : owner_(owner), db_(db), lock_(std::move(l)) {}
  Db* owner_;
  sqlite3* db_;
  std::unique_lock<std::recursive_mutex> lock_;
};

class Db {
 public:
  // Opens (creating when missing) the file at path. Pragmas are the caller's.
  static Result<std::shared_ptr<Db>> Open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Conn Acquire();
  // Finalizes cached statements and closes. Later Acquire calls are a bug.
  void Close();
  bool IsOpen() const;
  const std::string& Path() const { return path_; }

 private:
  friend class Conn;
  Db(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3_stmt* Cached(std::string_view sql, Error* err);
  std::recursive_mutex mu_;
  sqlite3* db_;
  std::string path_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// Error from the connection's last failure, with kind Busy for SQLITE_BUSY/LOCKED.
Error SqliteError(sqlite3* db, int rc);

}  // namespace korvel::database
