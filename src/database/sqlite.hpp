#pragma once
// A small RAII layer over the SQLite C API. The process holds one writer
// connection and a small pool of read-only ones on the same file (WAL lets
// them read beside the writer):
//   Db::Acquire()  the writer, for every write and for reads that belong to a
//                  write transaction; locked for the caller's scope
//                  (recursively, so a repository method may call another
//                  inside a transaction).
//   Db::Read()     a reader from the pool; never waits for the writer's lock.
//                  On a thread that already holds the writer it hands out the
//                  writer instead, so reads inside a write transaction see it.
// Each connection keeps its own statement cache.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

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

namespace detail {
// One SQLite connection with its statement cache. The lock is recursive and
// knows its owner, so Db::Read can tell whether the calling thread already
// holds the writer (or a reader).
struct Connection {
  sqlite3* db = nullptr;
  bool read_only = false;
  std::mutex mu;
  std::atomic<std::thread::id> owner{};
  int depth = 0;  // touched only by the owner
  std::unordered_map<std::string, sqlite3_stmt*> cache;

  bool HeldHere() const { return owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  void Lock();
  bool TryLock();
  // True when this call released the last hold.
  bool Unlock();
  sqlite3_stmt* Cached(std::string_view sql, Error* err);
  void CloseLocked();
};
}  // namespace detail

// Exclusive use of one connection (the writer or a reader) for the lifetime
// of this object.
class Conn {
 public:
  Conn(Conn&& o) noexcept : owner_(o.owner_), c_(o.c_), db_(o.db_) { o.c_ = nullptr; }
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  Result<void> Exec(std::string_view sql);     // one or more statements, no parameters
  Result<Stmt> Prepare(std::string_view sql);  // cached by text
  Result<Tx> Begin();                          // BEGIN IMMEDIATE; writer only
  int64_t LastInsertId() const;
  bool ReadOnly() const;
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
  // c must already be locked by this thread; the destructor releases it.
  Conn(Db* owner, detail::Connection* c) : owner_(owner), c_(c), db_(c->db) {}
  Db* owner_;
  detail::Connection* c_;
  sqlite3* db_;
};

class Db {
 public:
  // Opens (creating when missing) the file at path as the writer. Pragmas are
  // the caller's. Until OpenReaders, Read() hands out the writer.
  static Result<std::shared_ptr<Db>> Open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens count read-only connections on the same file and runs setup on each
  // (pragmas, busy timeout). Call once, after the writer has put the file in
  // WAL mode. A database without a file (":memory:", "") gets no readers.
  Result<void> OpenReaders(int count, const std::function<Result<void>(Conn&)>& setup);
  int ReaderCount() const { return static_cast<int>(readers_.size()); }

  // The writer.
  Conn Acquire();
  Conn Write() { return Acquire(); }
  // A reader from the pool, waiting only for another reader to come free;
  // the writer when this thread holds it already, or when there is no pool.
  Conn Read();

  // Finalizes cached statements and closes every connection. Later calls get
  // "database is closed" errors.
  void Close();
  bool IsOpen() const;
  const std::string& Path() const { return path_; }

  // Moves on with every committed change: this writer's (counted when it is
  // released after writing) and any other connection's, another process's
  // included (seen through a connection kept for this alone). A read started
  // after taking a generation sees every change counted in it: an answer
  // kept under the generation it was read at stays right while the
  // generation holds.
  uint64_t Generation();

 private:
  friend class Conn;
  Db(sqlite3* db, std::string path);
  void released(detail::Connection* c);
  detail::Connection writer_;
  int64_t writer_changes_ = 0;  // the writer's total changes at its last release; under its lock
  std::atomic<uint64_t> generation_{0};
  std::unique_ptr<detail::Connection> watch_;  // read-only, asked only for PRAGMA data_version
  std::vector<std::unique_ptr<detail::Connection>> readers_;
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::atomic<unsigned> next_reader_{0};
  std::string path_;
};

// Error from the connection's last failure, with kind Busy for SQLITE_BUSY/LOCKED.
Error SqliteError(sqlite3* db, int rc);

}  // namespace korvel::database
