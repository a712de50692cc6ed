#include "frame/session_store.hpp"

#include <utility>

#include "frame/redis_eval.hpp"
#include "frame/session.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"

namespace vemo {

namespace {

constexpr std::string_view kKindKey = "kind";
constexpr std::string_view kAdminKind = "admin";
constexpr std::string_view kMemberKind = "member";
// An index with more tokens than this drops those whose session is gone when the next one is added.
constexpr int64_t kIndexPruneSize = 64;

// KEYS: session, index, ended-at marker. ARGV: record, seconds, token, login start ("" = none),
// session key prefix, prune size. The login is refused (0) when the account's sessions were ended after
// it began; otherwise the session is stored and listed, and the index lives as long as its newest one.
constexpr std::string_view kStoreScript = R"lua(
if ARGV[4] ~= '' then
  local ended = tonumber(redis.call('GET', KEYS[3]) or '')
  if ended and ended >= tonumber(ARGV[4]) then return 0 end
end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
if redis.call('SCARD', KEYS[2]) >= tonumber(ARGV[6]) then
  for _, t in ipairs(redis.call('SMEMBERS', KEYS[2])) do
    if redis.call('EXISTS', ARGV[5] .. t) == 0 then redis.call('SREM', KEYS[2], t) end
  end
end
redis.call('SADD', KEYS[2], ARGV[3])
if redis.call('TTL', KEYS[2]) < tonumber(ARGV[2]) then redis.call('EXPIRE', KEYS[2], ARGV[2]) end
return 1
)lua";

// KEYS: index, ended-at marker. ARGV: session key prefix, token to keep, marker seconds. Records when the
// sessions ended (logins that began before cannot store one afterwards) and deletes all but the kept one.
constexpr std::string_view kEndScript = R"lua(
local now = redis.call('TIME')
redis.call('SET', KEYS[2], now[1] .. string.format('%06d', tonumber(now[2])), 'EX', ARGV[3])
local ended = 0
for _, t in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if t ~= ARGV[2] then
    ended = ended + redis.call('DEL', ARGV[1] .. t)
    redis.call('SREM', KEYS[1], t)
  end
end
return ended
)lua";

std::string_view kindName(SessionKind kind) {
  return kind == SessionKind::Admin ? kAdminKind : kMemberKind;
}

std::string endedKey(SessionKind kind, std::string_view id) {
  std::string key(kSessionsEndedPrefix);
  key.append(kindName(kind)).append(":").append(id);
  return key;
}

}  // namespace

bool isAdminSession(const JsonBody& record) {
  if (!record.complete()) return false;
  auto kind = record.str(kKindKey);
  return kind && *kind == kAdminKind;
}

std::string sessionIndexKey(SessionKind kind, std::string_view id) {
  std::string key(kSessionIndexPrefix);
  key.append(kindName(kind)).append(":").append(id);
  return key;
}

std::optional<nlohmann::json> storeSession(SessionKind kind, nlohmann::json account,
                                           const std::optional<std::string>& id, int64_t type,
                                           std::optional<int64_t> loginStartMicros) {
  std::string token = newSessionToken();
  nlohmann::json record = nlohmann::json::object();
  record["account"] = std::move(account);
  record["id"] = id ? nlohmann::json(*id) : nlohmann::json(nullptr);
  record["token"] = token;
  record["type"] = type;
  nlohmann::json stored = record;
  stored[std::string(kKindKey)] = std::string(kindName(kind));
  const std::string key = std::string(kSessionKeyPrefix) + token;
  const std::string seconds = std::to_string(kSessionSeconds);

  RedisReply reply;
  if (id) {
    reply = redisEval(kStoreScript, {key, sessionIndexKey(kind, *id), endedKey(kind, *id)},
                      {encodeJson(stored), seconds, token,
                       loginStartMicros ? std::to_string(*loginStartMicros) : std::string(),
                       std::string(kSessionKeyPrefix), std::to_string(kIndexPruneSize)});
    if (reply.ok() && reply.value.isInt() && reply.value.integer() == 1) return record;
  } else {
    // Without an id there is no account to list it under; such a session never passes a check that
    // needs an account.
    reply = redisGet().exec({"SET", key, encodeJson(stored), "EX", seconds});
    if (reply.ok() && reply.value.isText() && reply.value.text() == "OK") return record;
  }
  if (!reply.ok()) logLine("session not stored: " + *reply.error);
  return std::nullopt;
}

bool endAccountSessions(SessionKind kind, std::string_view id, std::string_view keepToken) {
  RedisReply reply =
      redisEval(kEndScript, {sessionIndexKey(kind, id), endedKey(kind, id)},
                {std::string(kSessionKeyPrefix), std::string(keepToken), std::to_string(kSessionSeconds)});
  if (reply.ok()) return true;
  logLine("sessions of a changed " + std::string(kindName(kind)) + " account not ended: " + *reply.error);
  return false;
}

bool endRequestSession(const Request& req) {
  std::string token = requestToken(req);
  if (token.empty()) return true;
  RedisReply reply = redisGet().exec({"DEL", std::string(kSessionKeyPrefix) + token});
  return reply.ok();
}

}  // namespace vemo
