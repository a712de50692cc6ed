/*
 * Owns the process's one connection pool and the count helpers that borrow from it. openDB must
 * succeed before db() or a helper that calls it is used, since the pool pointer is empty until
 * then.
 */
#include "frame/db.hpp"

#include <memory>
#include <string>

#include "platform/log.hpp"

namespace vemo {

namespace {

constexpr int kMaxOpen = 20;
constexpr int kMaxIdle = 10;

std::unique_ptr<Pool>& pool() {
  static std::unique_ptr<Pool> p;
  return p;
}

// Where the pool connects, for the log: host:port/database, or the socket path and the database.
std::string dbTarget(const DbSettings& s) {
  if (!s.socket.empty()) return s.socket + " (database " + s.database + ")";
  return s.host + ":" + s.port + "/" + s.database;
}

}  // namespace

Pool& db() {
  return *pool();
}

void openDB(const Config& cfg) {
  // The client library's initialisation is not thread-safe, so it has to run before other threads
  // use the library.
  mysql_library_init(0, nullptr, nullptr);
  DbSettings settings{cfg.DBHost, cfg.DBPort, cfg.DBUser, cfg.DBPassword, cfg.DBName, cfg.DBSocket};
  if (cfg.DBMaxResultBytes != 0) settings.maxResultBytes = cfg.DBMaxResultBytes;
  // Built before the settings are moved into the pool, because both the error and the log line
  // need it.
  const std::string target = dbTarget(settings);
  auto p = std::make_unique<Pool>(std::move(settings), kMaxOpen, kMaxIdle, kDbTimeLimit);
  try {
    auto lease = p->acquire();
    lease->ping();
  } catch (const DbError& e) {
    throw DbError("mysql " + target + ": " + e.what(), e.code());
  }
  // Published only after the ping succeeds, so a failed start leaves no half-usable pool behind.
  pool() = std::move(p);
  logLine("connected to mysql " + target);
}

int64_t countOf(std::string_view sql, const SqlParams& params) {
  auto lease = db().acquire();
  return countOf(*lease, sql, params);
}

int64_t countOf(Connection& conn, std::string_view sql, const SqlParams& params) {
  const Rows rows = conn.query(sql, params);
  if (rows.empty()) throw DbError("no count row");
  // A NULL count is read as 0; only a missing row is an error.
  return rows.front().i64(0).value_or(0);
}

int64_t countOrZero(std::string_view sql) {
  try {
    auto row = db().queryOne(sql);
    // Only DbError becomes 0 here; other exceptions still reach the caller.
    return row ? row->i64(0).value_or(0) : 0;
  } catch (const DbError&) {
    return 0;
  }
}

}  // namespace vemo
