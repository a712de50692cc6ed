#pragma once

// The Redis client: plain TCP or a local Unix socket, no authentication, a small pool of reused
// connections.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/resp.hpp"

namespace vemo {

inline constexpr std::chrono::seconds kRedisConnectTimeout{3};
inline constexpr std::chrono::seconds kRedisIoTimeout{3};
// Idle connections kept for reuse; more may be open at once, the surplus is closed when handed back.
inline constexpr std::size_t kRedisMaxIdle = 32;
// An idle connection unused for longer is closed rather than reused: a connection that a firewall or
// NAT table forgot in silence would otherwise only show itself by a command running into its deadline.
inline constexpr std::chrono::seconds kRedisMaxIdleAge{60};

inline constexpr std::string_view kRedisDefaultHost = "127.0.0.1";
inline constexpr std::string_view kRedisDefaultPort = "6379";
inline constexpr std::int64_t kRedisDefaultDb = 5;

// The idle connections of one client description (defined in redis.cpp).
class RedisConnPool;
std::shared_ptr<RedisConnPool> newRedisConnPool();

struct redisClient {
  std::string addr;     // host:port, an IPv6 host in square brackets
  std::int64_t db = 0;  // selected once on every new connection when > 0
  // Path of the server's Unix socket; when set, connections go there and `addr` is unused.
  std::string socket{};
  // Shared by copies of the description, so they reuse the same connections.
  std::shared_ptr<RedisConnPool> pool = newRedisConnPool();

  // Sends one command (name first) and reads its reply, on an idle connection when one is alive, else on
  // a new one (connecting may take up to kRedisConnectTimeout, then SELECT is sent). The exchange has
  // one kRedisIoTimeout deadline. A command is never sent twice: after any error (a time-out and a
  // server's error reply included) or unexpected bytes behind the reply, the connection is closed
  // instead of being reused.
  RedisReply exec(const std::vector<std::string>& args) const;

  // Idle connections held for reuse (for tests and diagnostics).
  std::size_t idleConnections() const;
};

// Builds the description from the texts of REDIS_HOST, REDIS_PORT, REDIS_DB and REDIS_SOCKET; empty texts
// take the defaults (no socket: TCP) and a database that is not a decimal integer is 5. A host already in
// brackets is kept as is. A socket path is checked when connecting, not here.
redisClient makeRedisClient(std::string_view host, std::string_view port, std::string_view db,
                            std::string_view socket);

// The process-wide client, built from the environment on first use (thread-safe, exactly once).
const redisClient& redisGet();

// Set helpers; the result is the error, if any.
std::optional<std::string> redisSetAdd(const std::string& key, const std::string& member);
std::optional<std::string> redisSetAdd(const redisClient& c, const std::string& key,
                                       const std::string& member);
std::optional<std::string> redisSetRem(const std::string& key, const std::string& member);
std::optional<std::string> redisSetRem(const redisClient& c, const std::string& key,
                                       const std::string& member);

struct RedisMembers {
  std::vector<std::string> members;
  std::optional<std::string> error;
};
// SMEMBERS: the text elements in reply order; a reply that is not a list gives no members and no error.
RedisMembers redisSetMembers(const std::string& key);
RedisMembers redisSetMembers(const redisClient& c, const std::string& key);

// True only when at least one key exists. No keys: false without contacting Redis. Any error: false.
bool redisExistsAny(const std::vector<std::string>& keys);
bool redisExistsAny(const redisClient& c, const std::vector<std::string>& keys);

// GET: any error, and any reply that is not a non-empty text, is no value.
std::optional<std::string> redisGetText(const std::string& key);
std::optional<std::string> redisGetText(const redisClient& c, const std::string& key);

// Writers whose callers ignore the outcome.
void redisSet(const std::string& key, const std::string& value);
void redisSetEx(const std::string& key, std::int64_t seconds, const std::string& value);
void redisSetEx(const redisClient& c, const std::string& key, std::int64_t seconds, const std::string& value);
void redisDel(const std::string& key);

}  // namespace vemo
