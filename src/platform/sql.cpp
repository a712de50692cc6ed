#include "platform/sql.hpp"

#include <errmsg.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>

#include "platform/timefmt.hpp"

namespace vemo {

namespace {

constexpr std::chrono::seconds kMaxConnectTimeout{3};
// Lock waits end on the server before the client's own limit cuts the statement, so the statement fails
// cleanly and the connection stays usable.
constexpr int kLockWaitSeconds = 5;
// Strict for every table, no silent division by zero, no zero dates, no silent engine swap.
constexpr std::string_view kSqlMode =
    "STRICT_TRANS_TABLES,STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
    "NO_ENGINE_SUBSTITUTION";
constexpr size_t kInitialColumnBuffer = 256;
constexpr size_t kMaxCachedStatements = 256;

// Errors after which the connection cannot be trusted again.
bool isConnectionError(unsigned code) {
  if (code == CR_NEW_STMT_METADATA) return false;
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

std::string millis(DbClock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Whole seconds for the connector's options, rounded up, at least one.
unsigned ceilSeconds(DbClock::duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<unsigned>(std::max<int64_t>(1, s));
}

struct BudgetState {
  bool active = false;
  DbClock::duration remaining{};
};
thread_local BudgetState tBudget;

// One step of database work (waiting for a connection and setting it up, or one statement): it may take
// the given limit, or what is left of the thread's budget when that is less. Its time is charged to the
// budget when it ends.
class TimedStep {
 public:
  explicit TimedStep(std::chrono::milliseconds limit) : start_(DbClock::now()) {
    DbClock::duration allowed = limit;
    if (tBudget.active) {
      if (tBudget.remaining <= DbClock::duration::zero())
        throw DbError("the request's database time is used up");
      allowed = std::min(allowed, tBudget.remaining);
    }
    deadline_ = start_ + allowed;
  }
  ~TimedStep() {
    if (tBudget.active) tBudget.remaining -= DbClock::now() - start_;
  }
  TimedStep(const TimedStep&) = delete;
  TimedStep& operator=(const TimedStep&) = delete;

  DbClock::time_point deadline() const { return deadline_; }
  DbClock::duration allowed() const { return deadline_ - start_; }

 private:
  DbClock::time_point start_;
  DbClock::time_point deadline_;
};

// A socket armed for the length of one call; disarmed at the latest when the call leaves, before the
// connection could close the socket.
class ArmedSocket {
 public:
  ArmedSocket(SocketDeadlines& deadlines, MYSQL* mysql, DbClock::time_point deadline)
      : deadlines_(deadlines), ticket_(deadlines.arm(static_cast<int>(mysql_get_socket(mysql)), deadline)) {}
  ~ArmedSocket() { disarm(); }
  ArmedSocket(const ArmedSocket&) = delete;
  ArmedSocket& operator=(const ArmedSocket&) = delete;

  // True when the deadline cut the call.
  bool disarm() {
    if (ticket_ != 0) {
      fired_ = deadlines_.disarm(ticket_);
      ticket_ = 0;
    }
    return fired_;
  }

 private:
  SocketDeadlines& deadlines_;
  uint64_t ticket_;
  bool fired_ = false;
};

template <class T>
std::optional<T> parseNumber(const std::optional<std::string>& s, const char* what) {
  if (!s) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc() || p != s->data() + s->size())
    throw DbError(std::string("cannot read ") + what + " from \"" + *s + "\"");
  return v;
}

std::atomic<uint64_t> errorsRaised{0};

}  // namespace

DbError::DbError(const std::string& what, unsigned code) : std::runtime_error(what), code_(code) {
  errorsRaised.fetch_add(1, std::memory_order_relaxed);
}

uint64_t dbErrorCount() {
  return errorsRaised.load(std::memory_order_relaxed);
}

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

DbTimeBudget::DbTimeBudget(std::chrono::milliseconds budget)
    : outerActive_(tBudget.active), outerRemaining_(tBudget.remaining) {
  tBudget.active = true;
  tBudget.remaining = budget;
}

DbTimeBudget::~DbTimeBudget() {
  tBudget.active = outerActive_;
  tBudget.remaining = outerRemaining_;
}

SocketDeadlines::SocketDeadlines() : thread_([this] { watch(); }) {}

SocketDeadlines::~SocketDeadlines() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

uint64_t SocketDeadlines::arm(int fd, DbClock::time_point deadline) {
  std::lock_guard lock(mu_);
  uint64_t ticket = nextTicket_++;
  armed_.emplace(ticket, Armed{fd, deadline, false});
  // Deadlines mostly grow; the watcher is woken only when this one comes before its next wake-up.
  if (deadline < wakeAt_) changed_.notify_one();
  return ticket;
}

bool SocketDeadlines::disarm(uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = armed_.find(ticket);
  if (it == armed_.end()) return false;
  bool fired = it->second.fired;
  armed_.erase(it);
  return fired;
}

void SocketDeadlines::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto now = DbClock::now();
    wakeAt_ = DbClock::time_point::max();
    for (auto& [ticket, a] : armed_) {
      if (a.fired) continue;
      if (a.deadline <= now) {
        // Not close: the connection still owns the descriptor and closes it after disarming.
        ::shutdown(a.fd, SHUT_RDWR);
        a.fired = true;
      } else {
        wakeAt_ = std::min(wakeAt_, a.deadline);
      }
    }
    if (wakeAt_ == DbClock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, wakeAt_);
    }
  }
}

Connection::Connection(const DbSettings& s, SocketDeadlines& deadlines, std::chrono::milliseconds limit,
                       DbClock::time_point connectBy)
    : deadlines_(deadlines), limit_(limit), maxResultBytes_(s.maxResultBytes) {
  const bool viaSocket = !s.socket.empty();
  unsigned port = 0;
  if (viaSocket) {
    // The connector would cut a longer path short and try another socket.
    if (s.socket.size() >= sizeof(sockaddr_un::sun_path)) {
      throw DbError("dial unix " + s.socket + ": path longer than " +
                    std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
    }
  } else {
    auto [p, ec] = std::from_chars(s.port.data(), s.port.data() + s.port.size(), port);
    if (ec != std::errc() || p != s.port.data() + s.port.size() || port > 65535) {
      throw DbError("dial tcp: invalid port \"" + s.port + "\"");
    }
  }
  mysql_ = mysql_init(nullptr);
  if (!mysql_) throw DbError("out of memory");
  // The connect time-out also bounds the server's greeting. The read and write time-outs only back up
  // the statement deadlines, which cut a silent server sooner.
  unsigned connectSeconds =
      ceilSeconds(std::min<DbClock::duration>(connectBy - DbClock::now(), kMaxConnectTimeout));
  unsigned ioSeconds = ceilSeconds(limit) + 2;
  mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &connectSeconds);
  mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &ioSeconds);
  mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &ioSeconds);
  if (viaSocket) {
    unsigned protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
  }
  if (!mysql_real_connect(mysql_, viaSocket ? "localhost" : s.host.c_str(), s.user.c_str(),
                          s.password.c_str(), s.database.c_str(), port,
                          viaSocket ? s.socket.c_str() : nullptr, 0)) {
    std::string msg = mysql_error(mysql_);
    unsigned code = mysql_errno(mysql_);
    mysql_close(mysql_);
    mysql_ = nullptr;
    throw DbError(msg, code);
  }
  // The service's own strict mode, whatever the server's default: a value a column cannot hold fails
  // its statement instead of being cut, rounded or zeroed with a warning.
  std::string init = "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci, time_zone = '" + localOffset() +
                     "', innodb_lock_wait_timeout = " + std::to_string(kLockWaitSeconds) + ", sql_mode = '" +
                     std::string(kSqlMode) + "'";
  ArmedSocket armed(deadlines_, mysql_, connectBy);
  if (mysql_real_query(mysql_, init.data(), init.size()) != 0) {
    std::string msg =
        armed.disarm() ? "database did not answer the connection set-up in time" : mysql_error(mysql_);
    unsigned code = mysql_errno(mysql_);
    mysql_close(mysql_);
    mysql_ = nullptr;
    throw DbError(msg, code);
  }
  if (armed.disarm()) {
    mysql_close(mysql_);
    mysql_ = nullptr;
    throw DbError("database did not answer the connection set-up in time", CR_SERVER_LOST);
  }
}

template <class F>
auto Connection::bounded(F&& work) {
  TimedStep step(limit_);
  ArmedSocket armed(deadlines_, mysql_, step.deadline());
  try {
    auto result = work();
    // An answer that arrived just as the deadline passed is good, but the socket is shut down now.
    if (armed.disarm()) broken_ = true;
    return result;
  } catch (const DbError&) {
    if (!armed.disarm()) throw;
    broken_ = true;
    throw DbError("database did not answer within " + millis(step.allowed()), CR_SERVER_LOST);
  }
}

Connection::~Connection() {
  for (auto& [sql, p] : statements_) mysql_stmt_close(p.stmt);
  if (mysql_) mysql_close(mysql_);
}

void Connection::fail(const char* what, unsigned code, const char* message) {
  if (isConnectionError(code)) broken_ = true;
  throw DbError(std::string(what) + ": " + message, code);
}

void Connection::dropStatement(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) return;
  mysql_stmt_close(it->second.stmt);
  statements_.erase(it);
}

Connection::Prepared& Connection::prepare(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  if (statements_.size() >= kMaxCachedStatements) {
    for (auto& [text, p] : statements_) mysql_stmt_close(p.stmt);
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
  Prepared& p = statements_[std::string(sql)];
  p.stmt = stmt;
  bindResults(p);
  return p;
}

void Connection::bindResults(Prepared& p) {
  const unsigned n = mysql_stmt_field_count(p.stmt);
  p.binds.resize(n);
  p.buffers.assign(n, std::string(kInitialColumnBuffer, '\0'));
  p.lengths.resize(n);
  p.nulls.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = p.binds[i];
    std::memset(&b, 0, sizeof b);
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = p.buffers[i].data();
    b.buffer_length = p.buffers[i].size();
    b.length = &p.lengths[i];
    b.is_null = &p.nulls[i];
  }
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

namespace {

// MariaDB compares LIKE '%x%' with its fast substring search only on a prepared statement's first
// execution; executed again, every row is compared the slow way, three times slower over a large index
// (bench/run-http scale). Statements with a LIKE (its pattern bound or built from a bound value) are
// prepared for each call, which costs one round trip.
bool preparedPerCall(std::string_view sql) {
  constexpr std::string_view kLike = " like ";
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  return std::search(sql.begin(), sql.end(), kLike.begin(), kLike.end(),
                     [&](char a, char b) { return lower(a) == b; }) != sql.end();
}

}  // namespace

Rows Connection::query(std::string_view sql, const SqlParams& params) {
  return bounded([&] {
    auto run = [&] {
      Prepared& p = prepare(sql);
      execute(p.stmt, sql, params);
      Rows rows = fetchAll(p, sql);
      if (preparedPerCall(sql)) dropStatement(sql);
      return rows;
    };
    try {
      return run();
    } catch (const DbError& e) {
      // The table changed since the statement was prepared (its columns no longer match the buffers):
      // the statement was dropped, and a read is run again once, prepared anew.
      if (e.code() != CR_NEW_STMT_METADATA) throw;
    }
    return run();
  });
}

Rows Connection::fetchAll(Prepared& p, std::string_view sql) {
  Rows rows;
  MYSQL_STMT* stmt = p.stmt;
  const size_t n = p.binds.size();
  if (n == 0) return rows;
  auto& buffers = p.buffers;
  auto& lengths = p.lengths;
  auto& nulls = p.nulls;
  auto failFetch = [&]() {
    unsigned code = mysql_stmt_errno(stmt);
    std::string msg = mysql_stmt_error(stmt);
    mysql_stmt_free_result(stmt);
    dropStatement(sql);
    fail("fetch", code, msg.c_str());
  };
  if (mysql_stmt_bind_result(stmt, p.binds.data()) != 0) failFetch();
  size_t bytes = 0;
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
    bytes += sizeof(Row) + n * sizeof(std::optional<std::string>);
    for (const auto& c : cols) {
      if (c && c->size() >= sizeof(std::string)) bytes += c->capacity();
    }
    if (bytes > maxResultBytes_) {
      // The rest of the result is not read off the socket: the connection is closed instead.
      ::shutdown(static_cast<int>(mysql_get_socket(mysql_)), SHUT_RDWR);
      broken_ = true;
      throw DbError("result larger than " + std::to_string(maxResultBytes_ >> 20) + " MiB after " +
                    std::to_string(rows.size()) + " rows");
    }
    rows.emplace_back(std::move(cols));
  }
  mysql_stmt_free_result(stmt);
  return rows;
}

uint64_t Connection::exec(std::string_view sql, const SqlParams& params) {
  return bounded([&] {
    MYSQL_STMT* stmt = prepare(sql).stmt;
    execute(stmt, sql, params);
    uint64_t affected = mysql_stmt_affected_rows(stmt);
    lastInsertId_ = mysql_stmt_insert_id(stmt);
    if (mysql_stmt_field_count(stmt) > 0) mysql_stmt_free_result(stmt);
    return affected == static_cast<uint64_t>(-1) ? uint64_t{0} : affected;
  });
}

void Connection::ping() {
  bounded([&] {
    if (mysql_ping(mysql_) != 0) fail("ping", mysql_errno(mysql_), mysql_error(mysql_));
    return true;
  });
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

Pool::Pool(DbSettings settings, int maxOpen, int maxIdle, std::chrono::milliseconds limit)
    : settings_(std::move(settings)), maxOpen_(maxOpen), maxIdle_(maxIdle), limit_(limit) {}

Lease Pool::acquire() {
  TimedStep step(limit_);
  std::unique_lock lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      // The check is a system call: other workers need the lock meanwhile.
      lock.unlock();
      bool closed = conn->looksClosed();
      if (!closed) return Lease(*this, std::move(conn));
      conn.reset();
      lock.lock();
      --open_;
      freed_.notify_one();
    }
    if (open_ < maxOpen_) break;
    if (DbClock::now() >= step.deadline())
      throw DbError("no database connection free within " + millis(step.allowed()));
    ++waiting_;
    freed_.wait_until(lock, step.deadline());
    --waiting_;
  }
  ++open_;
  lock.unlock();
  try {
    return Lease(*this, std::make_unique<Connection>(settings_, deadlines_, limit_, step.deadline()));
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

Pool::Stats Pool::stats() {
  std::lock_guard lock(mu_);
  return Stats{open_, static_cast<int>(idle_.size()), waiting_};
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
  if (done_ || lease_->broken()) return;
  try {
    lease_->exec("ROLLBACK", {});
  } catch (...) {
    // The transaction may still be open: dropping the connection makes the server roll it back.
    lease_->markBroken();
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

SqlParams textParams(const std::vector<std::string>& values) {
  SqlParams params;
  params.reserve(values.size());
  for (const auto& v : values) params.emplace_back(v);
  return params;
}

std::string placeholderList(size_t count) {
  std::string marks;
  if (count == 0) return marks;
  marks.reserve(count * 2 - 1);
  marks += '?';
  for (size_t i = 1; i < count; ++i) marks += ",?";
  return marks;
}

std::string withInList(std::string_view head, size_t count) {
  return std::string(head) + placeholderList(count) + ")";
}

}  // namespace vemo
