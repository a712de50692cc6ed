#include "frame/redis.hpp"

#include "platform/fd.hpp"
#include "platform/json.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vemo {

namespace {

using Clock = std::chrono::steady_clock;

std::string sysError(std::string_view what, int err) {
  return "redis: " + std::string(what) + ": " + std::strerror(err);
}

// Waits for `events` on fd until the deadline. Returns 0 when ready, ETIMEDOUT, or the poll errno.
int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return 0;
    if (r == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// The slack a reply's first read may take beyond the exchange deadline: the time the command took to
// be written, when that was quick.
constexpr auto kBlockingReadSlack = std::chrono::milliseconds(10);

// Socket reads bounded by the deadline of the command under way. The socket blocks, with kRedisIoTimeout
// as its receive time-out, so the first read of a reply (which cannot be there yet) waits in recv itself
// and costs one system call, not a poll and a recv. Later reads of the same reply, and a first read that
// starts late, wait for the exact deadline with poll.
class SocketSource : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  void setDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    firstRead_ = true;
  }

  ByteRead read(char* dst, std::size_t cap) override {
    if (std::exchange(firstRead_, false) &&
        deadline_ - Clock::now() >= kRedisIoTimeout - kBlockingReadSlack) {
      ssize_t n = ::recv(fd_, dst, cap, 0);
      if (n >= 0) return ByteRead{static_cast<std::size_t>(n), std::nullopt};
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ByteRead{0, "redis: read timeout"};
      if (errno != EINTR) return ByteRead{0, sysError("read", errno)};
    }
    for (;;) {
      if (int err = waitFor(fd_, POLLIN, deadline_)) {
        return ByteRead{0, err == ETIMEDOUT ? "redis: read timeout" : sysError("read", err)};
      }
      ssize_t n = ::recv(fd_, dst, cap, MSG_DONTWAIT);
      if (n >= 0) return ByteRead{static_cast<std::size_t>(n), std::nullopt};
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
        return ByteRead{0, sysError("read", errno)};
    }
  }

 private:
  int fd_;
  Clock::time_point deadline_{};
  bool firstRead_ = false;
};

std::optional<std::string> writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write", errno);
    if (int err = waitFor(fd, POLLOUT, deadline)) {
      return err == ETIMEDOUT ? "redis: write timeout" : sysError("write", err);
    }
  }
  return std::nullopt;
}

// Splits "host:port" and "[v6host]:port" back into host and port for name resolution.
std::pair<std::string, std::string> splitAddr(const std::string& addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, ""};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, addr.substr(colon + 1)};
}

// A connected socket: blocking reads bounded by kRedisIoTimeout (writes and the idle check never block),
// and on TCP no delay for small commands. Returns 0 or the errno.
int readyForExchanges(int fd, bool tcp) {
  int one = 1;
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kRedisIoTimeout).count(), 0};
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0 ||
      (tcp && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0))
    return errno;
  return 0;
}

// Connects a non-blocking socket within the deadline and readies it for exchanges. Returns 0 or the errno.
// A Unix socket connects at once or fails at once (EAGAIN: the server's queue of new connections is
// full), so only TCP ever waits here.
int connectWithin(int fd, const sockaddr* to, socklen_t len, bool tcp, Clock::time_point deadline) {
  int err = 0;
  if (::connect(fd, to, len) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      err = waitFor(fd, POLLOUT, deadline);
      if (err == 0) {
        socklen_t errLen = sizeof(err);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
      }
    }
  }
  return err == 0 ? readyForExchanges(fd, tcp) : err;
}

std::string connectError(int err) {
  return err == ETIMEDOUT ? "connect timeout" : std::strerror(err);
}

struct Dialed {
  UniqueFd fd;
  std::optional<std::string> error;
};

// Resolves the address and tries each result in turn until one connects, all within one time-out.
Dialed dialTcp(const std::string& addr, Clock::time_point deadline) {
  auto [host, port] = splitAddr(addr);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return {UniqueFd(), "redis: dial " + addr + ": " + ::gai_strerror(rc)};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);

  std::string lastError = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      lastError = std::strerror(errno);
      continue;
    }
    int err = connectWithin(fd.get(), ai->ai_addr, ai->ai_addrlen, true, deadline);
    if (err == 0) return {std::move(fd), std::nullopt};
    lastError = connectError(err);
    if (Clock::now() >= deadline) break;
  }
  return {UniqueFd(), "redis: dial " + addr + ": " + lastError};
}

Dialed dialUnix(const std::string& path, Clock::time_point deadline) {
  auto failed = [&](const std::string& why) {
    return Dialed{UniqueFd(), "redis: dial unix " + path + ": " + why};
  };
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // Never cut short: a shorter path could name another socket.
  if (path.size() >= sizeof(to.sun_path))
    return failed("path longer than " + std::to_string(sizeof(to.sun_path) - 1) + " bytes");
  std::memcpy(to.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return failed(std::strerror(errno));
  int err = connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to), false, deadline);
  if (err != 0) return failed(connectError(err));
  return {std::move(fd), std::nullopt};
}

// One open connection with its reply buffer, which lives as long as the connection.
struct RedisConn {
  explicit RedisConn(UniqueFd f) : fd(std::move(f)), source(fd.get()), reader(source) {}
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  UniqueFd fd;
  SocketSource source;
  RespReader reader;
  Clock::time_point lastUsed{};
};

// True when nothing is waiting to be read on an idle connection. The server sends nothing unasked, so
// the end of the stream (the server closed it: a restart, its idle `timeout`, CLIENT KILL), stray bytes
// or a socket error all mean the connection must not carry a command.
bool idleAndOpen(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

class RedisConnPool {
 public:
  // The most recently used idle connection that is still open, or none.
  std::unique_ptr<RedisConn> take() {
    for (;;) {
      std::unique_ptr<RedisConn> conn;
      {
        std::lock_guard lock(mu_);
        if (idle_.empty()) return nullptr;
        conn = std::move(idle_.back());
        idle_.pop_back();
      }
      if (Clock::now() - conn->lastUsed <= kRedisMaxIdleAge && idleAndOpen(conn->fd.get())) return conn;
      // Closed here, outside the lock; the next idle one is tried.
    }
  }

  // Keeps a connection that finished a command cleanly. Connections idle for too long, and those beyond
  // kRedisMaxIdle, are closed. Newest last, so the oldest are at the front.
  void give(std::unique_ptr<RedisConn> conn) {
    conn->lastUsed = Clock::now();
    std::vector<std::unique_ptr<RedisConn>> closing;
    std::lock_guard lock(mu_);
    auto stale = std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) {
      return conn->lastUsed - c->lastUsed <= kRedisMaxIdleAge;
    });
    std::move(idle_.begin(), stale, std::back_inserter(closing));
    idle_.erase(idle_.begin(), stale);
    if (idle_.size() < kRedisMaxIdle) idle_.push_back(std::move(conn));
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<RedisConn>> idle_;
};

std::shared_ptr<RedisConnPool> newRedisConnPool() {
  return std::make_shared<RedisConnPool>();
}

std::size_t redisClient::idleConnections() const {
  return pool->size();
}

RedisReply redisClient::exec(const std::vector<std::string>& args) const {
  std::unique_ptr<RedisConn> conn = pool->take();
  const bool fresh = !conn;
  if (fresh) {
    const auto connectBy = Clock::now() + kRedisConnectTimeout;
    Dialed dialed = socket.empty() ? dialTcp(addr, connectBy) : dialUnix(socket, connectBy);
    if (dialed.error) return RedisReply{RedisValue::nil(), std::move(dialed.error)};
    conn = std::make_unique<RedisConn>(std::move(dialed.fd));
  }
  // Any return before give() closes the connection with `conn`.
  const int fd = conn->fd.get();
  const auto deadline = Clock::now() + kRedisIoTimeout;
  conn->source.setDeadline(deadline);

  if (fresh && db > 0) {
    if (auto err = writeAll(fd, writeCmd({"SELECT", std::to_string(db)}), deadline)) {
      return RedisReply{RedisValue::nil(), std::move(err)};
    }
    RedisReply selected = readReply(conn->reader);
    if (selected.error) return selected;
  }
  if (auto err = writeAll(fd, writeCmd(args), deadline)) return RedisReply{RedisValue::nil(), std::move(err)};
  RedisReply reply = readReply(conn->reader);
  if (reply.ok() && conn->reader.buffered() == 0) pool->give(std::move(conn));
  return reply;
}

redisClient makeRedisClient(std::string_view host, std::string_view port, std::string_view db,
                            std::string_view socket) {
  std::string h(host.empty() ? kRedisDefaultHost : host);
  std::string p(port.empty() ? kRedisDefaultPort : port);
  // An IPv6 literal needs brackets to be told apart from the port; one that has them already is kept.
  bool bracketed = h.size() >= 2 && h.front() == '[' && h.back() == ']';
  if (h.find(':') != std::string::npos && !bracketed) h = "[" + h + "]";
  redisClient c;
  c.addr = h + ":" + p;
  c.db = parseRespInt(db).value_or(kRedisDefaultDb);
  c.socket = socket;
  return c;
}

const redisClient& redisGet() {
  static const redisClient client = makeRedisClient(envOrEmpty("REDIS_HOST"), envOrEmpty("REDIS_PORT"),
                                                    envOrEmpty("REDIS_DB"), envOrEmpty("REDIS_SOCKET"));
  return client;
}

std::optional<std::string> redisSetAdd(const redisClient& c, const std::string& key,
                                       const std::string& member) {
  return c.exec({"SADD", key, member}).error;
}
std::optional<std::string> redisSetAdd(const std::string& key, const std::string& member) {
  return redisSetAdd(redisGet(), key, member);
}

std::optional<std::string> redisSetRem(const redisClient& c, const std::string& key,
                                       const std::string& member) {
  return c.exec({"SREM", key, member}).error;
}
std::optional<std::string> redisSetRem(const std::string& key, const std::string& member) {
  return redisSetRem(redisGet(), key, member);
}

RedisMembers redisSetMembers(const redisClient& c, const std::string& key) {
  RedisReply r = c.exec({"SMEMBERS", key});
  RedisMembers out;
  if (r.error) {
    out.error = std::move(r.error);
    return out;
  }
  if (!r.value.isList()) return out;
  for (const auto& item : r.value.list()) {
    if (item.isText()) out.members.push_back(item.text());
  }
  return out;
}
RedisMembers redisSetMembers(const std::string& key) {
  return redisSetMembers(redisGet(), key);
}

bool redisExistsAny(const redisClient& c, const std::vector<std::string>& keys) {
  if (keys.empty()) return false;
  std::vector<std::string> args;
  args.reserve(keys.size() + 1);
  args.emplace_back("EXISTS");
  args.insert(args.end(), keys.begin(), keys.end());
  RedisReply r = c.exec(args);
  return r.ok() && r.value.isInt() && r.value.integer() > 0;
}
bool redisExistsAny(const std::vector<std::string>& keys) {
  return redisExistsAny(redisGet(), keys);
}

std::optional<std::string> redisGetText(const redisClient& c, const std::string& key) {
  RedisReply r = c.exec({"GET", key});
  if (r.error || !r.value.isText() || r.value.text().empty()) return std::nullopt;
  return r.value.text();
}
std::optional<std::string> redisGetText(const std::string& key) {
  return redisGetText(redisGet(), key);
}

void redisSet(const std::string& key, const std::string& value) {
  redisGet().exec({"SET", key, value});
}

void redisSetEx(const redisClient& c, const std::string& key, std::int64_t seconds,
                const std::string& value) {
  c.exec({"SETEX", key, std::to_string(seconds), value});
}
void redisSetEx(const std::string& key, std::int64_t seconds, const std::string& value) {
  redisSetEx(redisGet(), key, seconds, value);
}

void redisDel(const std::string& key) {
  redisGet().exec({"DEL", key});
}

}  // namespace vemo
