#pragma once

// The Redis client: one TCP connection per command, no pool, no authentication.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/resp.hpp"

namespace vemo {

inline constexpr std::chrono::seconds kRedisConnectTimeout{3};
inline constexpr std::chrono::seconds kRedisIoTimeout{3};

inline constexpr std::string_view kRedisDefaultHost = "127.0.0.1";
inline constexpr std::string_view kRedisDefaultPort = "6379";
inline constexpr std::int64_t kRedisDefaultDb = 5;

struct redisClient {
  std::string addr;     // host:port, an IPv6 host in square brackets
  std::int64_t db = 0;  // selected before every command when > 0

  // Sends one command (name first) on a fresh connection and reads its reply. Connecting may take up to
  // kRedisConnectTimeout; all writes and reads together then share one kRedisIoTimeout deadline.
  RedisReply exec(const std::vector<std::string>& args) const;
};

// Builds the description from the texts of REDIS_HOST, REDIS_PORT and REDIS_DB; empty texts take the
// defaults and a database that is not a decimal integer is 5. A host already in brackets is kept as is.
redisClient makeRedisClient(std::string_view host, std::string_view port, std::string_view db);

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

// Session readers for handlers that look the caller up themselves: the token (header "token", else
// cookie "token") is read from Redis again.
// The session's `id`: a text as it is, a number in its shortest decimal form, anything else "".
std::string memberIdFromRequest(const Request& req);
// The session's `account` when it is a text; "system" in every other case.
std::string operatorFromRequest(const Request& req);

}  // namespace vemo
