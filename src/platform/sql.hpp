#pragma once

#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/money.hpp"

namespace vemo {

// Any failure of the database: connection, statement or conversion of a read value.
// Server error codes callers react to: a deadlock victim's transaction has been rolled back whole; a
// lock wait that timed out undid only its statement.
inline constexpr unsigned kErDeadlock = 1213;
inline constexpr unsigned kErLockWaitTimeout = 1205;

class DbError : public std::runtime_error {
 public:
  // Counts every error raised (dbErrorCount).
  explicit DbError(const std::string& what, unsigned code = 0);
  unsigned code() const { return code_; }

 private:
  unsigned code_;
};

// Database errors raised since the process started, for the operations metrics.
uint64_t dbErrorCount();

// A statement parameter: NULL, text, integer or floating-point number.
using SqlParam = std::variant<std::monostate, std::string, int64_t, double>;
using SqlParams = std::vector<SqlParam>;

inline SqlParam sqlParam(const std::string& v) {
  return v;
}
inline SqlParam sqlParam(std::string_view v) {
  return std::string(v);
}
inline SqlParam sqlParam(const char* v) {
  return std::string(v);
}
inline SqlParam sqlParam(int v) {
  return static_cast<int64_t>(v);
}
inline SqlParam sqlParam(long v) {
  return static_cast<int64_t>(v);
}
inline SqlParam sqlParam(long long v) {
  return static_cast<int64_t>(v);
}
inline SqlParam sqlParam(double v) {
  return v;
}
inline SqlParam sqlParam(Dec2 v) {
  return v.value;
}
template <class T>
SqlParam sqlParam(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  return sqlParam(*v);
}

// One row read from a result set; every column arrives as text or NULL and converts on access.
// A value that does not convert throws DbError, like a failed read.
class Row {
 public:
  explicit Row(std::vector<std::optional<std::string>> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  // Throws DbError unless the row has `n` columns (a reader and its statement disagree).
  void expectColumns(size_t n) const;
  bool isNull(size_t i) const { return !cols_.at(i); }
  std::optional<std::string> str(size_t i) const { return cols_.at(i); }
  std::string text(size_t i) const { return cols_.at(i).value_or(""); }
  std::optional<int64_t> i64(size_t i) const;
  std::optional<int> i32(size_t i) const;
  std::optional<double> f64(size_t i) const;
  std::optional<Dec2> dec2(size_t i) const;
  // A DATETIME column as "YYYY-MM-DD hh:mm:ss".
  std::optional<std::string> time(size_t i) const;
  // A column that must not be NULL; NULL fails the read.
  std::string required(size_t i) const;

 private:
  std::vector<std::optional<std::string>> cols_;
};

using Rows = std::vector<Row>;

// The isolation of a connection's next transaction: one snapshot for reads that must agree with each
// other, or the latest committed rows for writers that lock what they change.
inline constexpr std::string_view kRepeatableRead = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ";
inline constexpr std::string_view kReadCommitted = "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";

// The largest read the service needs, every blacklist rule, stays far below it.
inline constexpr size_t kDefaultMaxResultBytes = size_t{256} << 20;

struct DbSettings {
  std::string host, port, user, password, database;
  // Path of the server's Unix socket; when set, the connection goes through it and host and port are
  // unused.
  std::string socket{};
  // A result larger than this (as its rows take it in memory here) fails instead of being read whole, so
  // a request for millions of rows at once fails alone instead of exhausting the host's memory.
  size_t maxResultBytes = kDefaultMaxResultBytes;
};

using DbClock = std::chrono::steady_clock;

// Limits the time the current thread spends on database work (waiting for a free connection,
// connecting, statements) while it lives. One per request: a database that stops answering then costs
// a request at most `budget`, however many statements it tries; once the budget is used up every
// further step fails at once.
class DbTimeBudget {
 public:
  explicit DbTimeBudget(std::chrono::milliseconds budget);
  ~DbTimeBudget();
  DbTimeBudget(const DbTimeBudget&) = delete;
  DbTimeBudget& operator=(const DbTimeBudget&) = delete;

 private:
  bool outerActive_;
  DbClock::duration outerRemaining_;
};

// Shuts a socket down when its deadline passes before it is disarmed, so a connector call blocked on a
// server that stopped answering returns at once with a lost connection. One thread serves every
// armed socket; the owner of the socket disarms it before closing it.
class SocketDeadlines {
 public:
  SocketDeadlines();
  ~SocketDeadlines();
  SocketDeadlines(const SocketDeadlines&) = delete;
  SocketDeadlines& operator=(const SocketDeadlines&) = delete;

  uint64_t arm(int fd, DbClock::time_point deadline);
  // True when the deadline had passed and the socket was shut down.
  bool disarm(uint64_t ticket);

 private:
  struct Armed {
    int fd;
    DbClock::time_point deadline;
    bool fired;
  };
  void watch();

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<uint64_t, Armed> armed_;
  uint64_t nextTicket_ = 1;
  DbClock::time_point wakeAt_ = DbClock::time_point::max();
  bool stopping_ = false;
  std::thread thread_;
};

class Pool;

// One open server connection with its prepared statements. Every statement answers or fails within
// `limit` (less when the thread's DbTimeBudget has less left); one that overruns leaves the connection
// broken.
class Connection {
 public:
  Connection(const DbSettings& s, SocketDeadlines& deadlines, std::chrono::milliseconds limit,
             DbClock::time_point connectBy);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Rows query(std::string_view sql, const SqlParams& params);
  // Returns the number of rows changed.
  uint64_t exec(std::string_view sql, const SqlParams& params);
  uint64_t lastInsertId() const { return lastInsertId_; }
  void ping();
  bool broken() const { return broken_; }
  // A connection whose state is unknown (e.g. a transaction that could not be rolled back) must not
  // be handed out again.
  void markBroken() { broken_ = true; }
  // True when the server closed the idle connection (a pending EOF or error on the socket).
  bool looksClosed() const;

 private:
  template <class F>
  auto bounded(F&& work);
  // A prepared statement with its result buffers, which every execution reuses.
  struct Prepared {
    MYSQL_STMT* stmt = nullptr;
    std::vector<MYSQL_BIND> binds;
    std::vector<std::string> buffers;
    std::vector<unsigned long> lengths;
    std::vector<my_bool> nulls;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Rows fetchAll(Prepared& p, std::string_view sql);
  Prepared& prepare(std::string_view sql);
  static void bindResults(Prepared& p);
  void execute(MYSQL_STMT* stmt, std::string_view sql, const SqlParams& params);
  [[noreturn]] void fail(const char* what, unsigned code, const char* message);
  void dropStatement(std::string_view sql);

  SocketDeadlines& deadlines_;
  std::chrono::milliseconds limit_;
  size_t maxResultBytes_;
  MYSQL* mysql_ = nullptr;
  // Keyed by statement text; looked up without copying it.
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> statements_;
  uint64_t lastInsertId_ = 0;
  bool broken_ = false;
};

// A connection borrowed from the pool; returned (or dropped when broken) on destruction.
class Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Connection> conn) : pool_(&pool), conn_(std::move(conn)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

// The process's connection pool: at most `maxOpen` connections, at most `maxIdle` kept idle; a caller
// that needs one while all are busy waits, at most `limit` for a connection (set-up included). Every
// statement answers or fails within `limit`. Broken connections are dropped and never handed out again.
class Pool {
 public:
  Pool(DbSettings settings, int maxOpen, int maxIdle, std::chrono::milliseconds limit);
  Lease acquire();

  // One-statement helpers on a connection of their own.
  Rows query(std::string_view sql, const SqlParams& params = {});
  std::optional<Row> queryOne(std::string_view sql, const SqlParams& params = {});
  uint64_t exec(std::string_view sql, const SqlParams& params = {});

  const DbSettings& settings() const { return settings_; }

  struct Stats {
    int open = 0;     // connections open, idle or lent out
    int idle = 0;     // kept for reuse
    int waiting = 0;  // callers waiting for a connection to come free
  };
  Stats stats();

 private:
  friend class Lease;
  void release(std::unique_ptr<Connection> conn);

  DbSettings settings_;
  int maxOpen_, maxIdle_;
  std::chrono::milliseconds limit_;
  SocketDeadlines deadlines_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  int waiting_ = 0;
};

// A transaction on a leased connection; rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Lease& lease);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Lease& lease_;
  bool done_ = false;
};

// Builds "INSERT INTO T (A, B) VALUES (?,?)" and "UPDATE T SET A = ?, B = ? WHERE …" texts from a fixed
// column order, taking only the columns whose value is present.
class SelectiveColumns {
 public:
  template <class T>
  SelectiveColumns& add(std::string_view column, const std::optional<T>& value) {
    if (value) {
      columns_.emplace_back(column);
      params_.push_back(sqlParam(*value));
    }
    return *this;
  }
  SelectiveColumns& addValue(std::string_view column, SqlParam value) {
    columns_.emplace_back(column);
    params_.push_back(std::move(value));
    return *this;
  }
  bool empty() const { return columns_.empty(); }
  // "INSERT INTO <table> (<cols>) VALUES (?,...)".
  std::string insertSql(std::string_view table) const { return insertSql(table, ", ", ","); }
  // The same with the given separators of the column list and of the placeholders.
  std::string insertSql(std::string_view table, std::string_view columnSeparator,
                        std::string_view markSeparator) const;
  // "UPDATE <table> SET " + "<col><assign>" joined by `separator` + <where>; assign is e.g. " = ?" or
  // "=?", separator ", " or ",".
  std::string updateSql(std::string_view table, std::string_view assign, std::string_view where,
                        std::string_view separator = ", ") const;
  // "UPDATE <table> SET <col>=?,...,<always><where>": the fixed assignments run even when no column is
  // present.
  std::string updateSqlWithFixed(std::string_view table, std::string_view always,
                                 std::string_view where) const {
    if (empty()) return "UPDATE " + std::string(table) + " SET " + std::string(always) + std::string(where);
    return updateSql(table, "=?", "," + std::string(always) + std::string(where), ",");
  }
  const SqlParams& params() const { return params_; }
  SqlParams& params() { return params_; }

 private:
  std::vector<std::string> columns_;
  SqlParams params_;
};

// "?,?,...,?": `count` placeholders for an IN list whose values are bound one each.
std::string placeholderList(size_t count);
// A statement that ends in such a list: `head` (ending "IN (") with the placeholders and ")".
std::string withInList(std::string_view head, size_t count);
// The texts as parameters, one each, in order: the values of such an IN list.
SqlParams textParams(const std::vector<std::string>& values);

}  // namespace vemo
