/*
 * Owns the process-wide connection pool. openDB must succeed before db() is called, because db()
 * dereferences the pointer unchecked.
 */
#include "db.hpp"

#include <memory>

#include "platform/log.hpp"

namespace vemo {

namespace {

constexpr int kMaxOpen = 20;
constexpr int kMaxIdle = 10;

std::unique_ptr<Pool>& pool() {
  static std::unique_ptr<Pool> p;
  return p;
}

}  // namespace

Pool& db() {
  return *pool();
}

void openDB(const Config& cfg) {
  mysql_library_init(0, nullptr, nullptr);
  auto p = std::make_unique<Pool>(DbSettings{cfg.DBHost, cfg.DBPort, cfg.DBUser, cfg.DBPassword, cfg.DBName},
                                  kMaxOpen, kMaxIdle, kDbTimeLimit);
  {
    // Proves the server answers before the pool is published; if this throws, pool() keeps its
    // earlier value.
    auto lease = p->acquire();
    lease->ping();
  }
  pool() = std::move(p);
  logLine("connected to mysql " + cfg.DBHost + ":" + cfg.DBPort + "/" + cfg.DBName);
}

// A database failure also gives 0, so callers cannot tell it from an empty count.
int64_t countOrZero(std::string_view sql) {
  try {
    auto row = db().queryOne(sql);
    return row ? row->i64(0).value_or(0) : 0;
  } catch (const DbError&) {
    return 0;
  }
}

}  // namespace vemo
