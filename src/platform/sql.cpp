#include "platform/sql.hpp"

#include <poll.h>

#include <charconv>
#include <cstring>
#include <ctime>

#include "platform/timefmt.hpp"

namespace vemo {

namespace {

constexpr unsigned kConnectTimeoutSeconds = 5;
constexpr unsigned kIoTimeoutSeconds = 60;
constexpr size_t kInitialColumnBuffer = 256;
constexpr size_t kMaxCachedStatements = 256;

// Errors after which the connection cannot be trusted again.
bool isConnectionError(unsigned code) {
  return (code >= 2000 && code < 3000) || code == 1053 || code == 1927 || code == 4031;
}

std::string localOffset() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  long off = tm.tm_gmtoff / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 60,
                std::labs(off) % 60);
  return buf;
}

template <class T>
std::optional<T> parseNumber(const std::optional<std::string>& s, const char* what) {
  if (!s) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc() || p != s->data() + s->size())
    throw DbError(std::string("cannot read ") + what + " from \"" + *s + "\"");
  return v;
}

}  // namespace

void Row::expectColumns(size_t n) const {
  if (cols_.size() != n) {
    throw DbError("expected " + std::to_string(n) + " columns, got " + std::to_string(cols_.size()));
  }
}

std::optional<int64_t> Row::i64(size_t i) const {
  return parseNumber<int64_t>(cols_.at(i), "integer");
}

std::optional<int> Row::i32(size_t i) const {
  return parseNumber<int>(cols_.at(i), "integer");
}

std::optional<double> Row::f64(size_t i) const {
  return parseNumber<double>(cols_.at(i), "number");
}

std::optional<Dec2> Row::dec2(size_t i) const {
  auto v = f64(i);
  if (!v) return std::nullopt;
  return Dec2{*v};
}

std::optional<std::string> Row::time(size_t i) const {
  const auto& v = cols_.at(i);
  if (!v) return std::nullopt;
  return normaliseTimestamp(*v);
}

std::string Row::required(size_t i) const {
  if (!cols_.at(i)) throw DbError("unexpected NULL in column " + std::to_string(i + 1));
  return *cols_.at(i);
}

Connection::Connection(const DbSettings& s) {
  unsigned port = 0;
  auto [p, ec] = std::from_chars(s.port.data(), s.port.data() + s.port.size(), port);
  if (ec != std::errc() || p != s.port.data() + s.port.size() || port > 65535) {
    throw DbError("dial tcp: invalid port \"" + s.port + "\"");
  }
  mysql_ = mysql_init(nullptr);
  if (!mysql_) throw DbError("out of memory");
  std::string init = "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci, time_zone = '" + localOffset() + "'";
  mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(mysql_, MYSQL_INIT_COMMAND, init.c_str());
  mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeoutSeconds);
  mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &kIoTimeoutSeconds);
  mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &kIoTimeoutSeconds);
  if (!mysql_real_connect(mysql_, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(),
                          port, nullptr, 0)) {
    std::string msg = mysql_error(mysql_);
    unsigned code = mysql_errno(mysql_);
    mysql_close(mysql_);
    mysql_ = nullptr;
    throw DbError(msg, code);
  }
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
  if (mysql_) mysql_close(mysql_);
}

void Connection::fail(const char* what, unsigned code, const char* message) {
  if (isConnectionError(code)) broken_ = true;
  throw DbError(std::string(what) + ": " + message, code);
}

void Connection::dropStatement(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it == statements_.end()) return;
  mysql_stmt_close(it->second);
  statements_.erase(it);
}

MYSQL_STMT* Connection::prepare(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it != statements_.end()) return it->second;
  if (statements_.size() >= kMaxCachedStatements) {
    for (auto& [text, stmt] : statements_) mysql_stmt_close(stmt);
    statements_.clear();
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (!stmt) fail("prepare", mysql_errno(mysql_), mysql_error(mysql_));
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    unsigned code = mysql_stmt_errno(stmt);
    std::string msg = mysql_stmt_error(stmt);
    mysql_stmt_close(stmt);
    fail("prepare", code, msg.c_str());
  }
  statements_.emplace(std::string(sql), stmt);
  return stmt;
}

void Connection::execute(MYSQL_STMT* stmt, std::string_view sql, const SqlParams& params) {
  if (mysql_stmt_param_count(stmt) != params.size()) {
    throw DbError("statement expects " + std::to_string(mysql_stmt_param_count(stmt)) + " arguments, got " +
                  std::to_string(params.size()));
  }
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, std::string>) {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(v.data());
            b.buffer_length = v.size();
            lengths[i] = v.size();
            b.length = &lengths[i];
          } else if constexpr (std::is_same_v<T, int64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<int64_t*>(&v);
          } else {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(&v);
          }
        },
        params[i]);
  }
  if ((!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) || mysql_stmt_execute(stmt) != 0) {
    unsigned code = mysql_stmt_errno(stmt);
    std::string msg = mysql_stmt_error(stmt);
    dropStatement(sql);
    fail("execute", code, msg.c_str());
  }
}

Rows Connection::query(std::string_view sql, const SqlParams& params) {
  MYSQL_STMT* stmt = prepare(sql);
  execute(stmt, sql, params);
  Rows rows;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (!meta) return rows;
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> metaGuard(meta, mysql_free_result);
  const unsigned n = mysql_num_fields(meta);
  std::vector<MYSQL_BIND> binds(n);
  std::vector<std::string> buffers(n, std::string(kInitialColumnBuffer, '\0'));
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n);
  for (unsigned i = 0; i < n; ++i) {
    std::memset(&binds[i], 0, sizeof binds[i]);
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = buffers[i].size();
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
  }
  auto failFetch = [&]() {
    unsigned code = mysql_stmt_errno(stmt);
    std::string msg = mysql_stmt_error(stmt);
    mysql_stmt_free_result(stmt);
    dropStatement(sql);
    fail("fetch", code, msg.c_str());
  };
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) failFetch();
  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) failFetch();
    std::vector<std::optional<std::string>> cols(n);
    for (unsigned i = 0; i < n; ++i) {
      if (nulls[i]) continue;
      if (lengths[i] <= buffers[i].size()) {
        cols[i].emplace(buffers[i].data(), lengths[i]);
        continue;
      }
      // The value did not fit the column buffer: fetch it whole.
      std::string big(lengths[i], '\0');
      MYSQL_BIND b;
      std::memset(&b, 0, sizeof b);
      unsigned long len = 0;
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = big.data();
      b.buffer_length = big.size();
      b.length = &len;
      if (mysql_stmt_fetch_column(stmt, &b, i, 0) != 0) failFetch();
      big.resize(std::min<size_t>(len, big.size()));
      cols[i] = std::move(big);
    }
    rows.emplace_back(std::move(cols));
  }
  mysql_stmt_free_result(stmt);
  return rows;
}

uint64_t Connection::exec(std::string_view sql, const SqlParams& params) {
  MYSQL_STMT* stmt = prepare(sql);
  execute(stmt, sql, params);
  uint64_t affected = mysql_stmt_affected_rows(stmt);
  lastInsertId_ = mysql_stmt_insert_id(stmt);
  if (mysql_stmt_field_count(stmt) > 0) mysql_stmt_free_result(stmt);
  return affected == static_cast<uint64_t>(-1) ? 0 : affected;
}

void Connection::ping() {
  if (mysql_ping(mysql_) != 0) fail("ping", mysql_errno(mysql_), mysql_error(mysql_));
}

bool Connection::looksClosed() const {
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(mysql_));
  p.events = POLLIN;
  // An idle connection has nothing to read; anything pending is the server's goodbye or an error.
  return ::poll(&p, 1, 0) != 0;
}

Lease::~Lease() {
  if (conn_) pool_->release(std::move(conn_));
}

Pool::Pool(DbSettings settings, int maxOpen, int maxIdle)
    : settings_(std::move(settings)), maxOpen_(maxOpen), maxIdle_(maxIdle) {}

Lease Pool::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (!conn->looksClosed()) return Lease(*this, std::move(conn));
      --open_;
      freed_.notify_one();
    }
    if (open_ < maxOpen_) break;
    freed_.wait(lock);
  }
  ++open_;
  lock.unlock();
  try {
    return Lease(*this, std::make_unique<Connection>(settings_));
  } catch (...) {
    lock.lock();
    --open_;
    freed_.notify_one();
    throw;
  }
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lock(mu_);
    if (conn->broken() || static_cast<int>(idle_.size()) >= maxIdle_) {
      drop = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  freed_.notify_one();
}

Rows Pool::query(std::string_view sql, const SqlParams& params) {
  auto lease = acquire();
  return lease->query(sql, params);
}

std::optional<Row> Pool::queryOne(std::string_view sql, const SqlParams& params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

uint64_t Pool::exec(std::string_view sql, const SqlParams& params) {
  auto lease = acquire();
  return lease->exec(sql, params);
}

Transaction::Transaction(Lease& lease) : lease_(lease) {
  lease_->exec("START TRANSACTION", {});
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    lease_->exec("ROLLBACK", {});
  } catch (...) {
    // A failed rollback leaves a broken connection, which the pool drops.
  }
}

void Transaction::commit() {
  lease_->exec("COMMIT", {});
  done_ = true;
}

std::string SelectiveColumns::insertSql(std::string_view table, std::string_view columnSeparator,
                                        std::string_view markSeparator) const {
  std::string sql = "INSERT INTO ";
  sql += table;
  sql += " (";
  std::string marks;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) {
      sql += columnSeparator;
      marks += markSeparator;
    }
    sql += columns_[i];
    marks += "?";
  }
  sql += ") VALUES (" + marks + ")";
  return sql;
}

std::string SelectiveColumns::updateSql(std::string_view table, std::string_view assign,
                                        std::string_view where, std::string_view separator) const {
  std::string sql = "UPDATE ";
  sql += table;
  sql += " SET ";
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) sql += separator;
    sql += columns_[i];
    sql += assign;
  }
  sql += where;
  return sql;
}

}  // namespace vemo
