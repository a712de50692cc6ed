#include "frame/guess_limit.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

#include "frame/config.hpp"
#include "frame/redis_eval.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"

namespace vemo {

namespace {

constexpr int64_t kDefaultGuessWindowSeconds = 900;
constexpr int64_t kDefaultCodeIntervalSeconds = 60;
constexpr int64_t kMaxSettingSeconds = 86400;
// A check under way holds its place at most this long (a bcrypt check and a few statements take far
// less; the database work of a request is bounded at 8 s). A place of a process that died lapses then.
constexpr int64_t kPlaceLeaseMillis = 30000;
// How long an attempt waits for a place held by checks under way, and how often it looks again.
constexpr auto kPlaceWaitLimit = std::chrono::seconds(10);
constexpr auto kPlacePollInterval = std::chrono::milliseconds(20);

constexpr std::string_view kEmailSentPrefix = "email:code:sent:";
constexpr std::string_view kEmailDayPrefix = "email:code:day:";
constexpr std::string_view kPhoneSentPrefix = "global:phone:sent:";

// KEYS: failures, checks under way. ARGV: limit, attempt id, lease in ms. Answers {state, start}: -1
// locked, 0 every free place held by a check under way (wait), 1 a place taken; start is Redis's clock
// in microseconds. A failure count that is not a decimal number counts as 0.
constexpr std::string_view kTakePlaceScript = R"lua(
local now = redis.call('TIME')
local nowMs = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
local start = now[1] .. string.format('%06d', tonumber(now[2]))
local limit = tonumber(ARGV[1])
local fails = tonumber(string.match(redis.call('GET', KEYS[1]) or '', '^%d+$') or '0')
if fails >= limit then return {-1, start} end
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', nowMs)
if fails + redis.call('ZCARD', KEYS[2]) >= limit then return {0, start} end
redis.call('ZADD', KEYS[2], nowMs + tonumber(ARGV[3]), ARGV[2])
redis.call('PEXPIRE', KEYS[2], ARGV[3])
return {1, start}
)lua";

// KEYS: failures, checks under way. ARGV: attempt id, window. The place becomes a counted failure and
// the window restarts.
constexpr std::string_view kFailedScript = R"lua(
redis.call('ZREM', KEYS[2], ARGV[1])
local n = tonumber(string.match(redis.call('GET', KEYS[1]) or '', '^%d+$') or '0') + 1
redis.call('SET', KEYS[1], tostring(n), 'EX', ARGV[2])
return n
)lua";

constexpr std::string_view kSucceededScript = R"lua(
redis.call('ZREM', KEYS[2], ARGV[1])
redis.call('DEL', KEYS[1])
return 1
)lua";

constexpr std::string_view kGiveBackScript = R"lua(
redis.call('ZREM', KEYS[2], ARGV[1])
return 1
)lua";

// KEYS: last send, sends of the day. ARGV: interval, per day, day length. 1 when a send may go out.
constexpr std::string_view kEmailPermitScript = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
local sent = tonumber(string.match(redis.call('GET', KEYS[2]) or '', '^%d+$') or '0')
if sent >= tonumber(ARGV[2]) then return 0 end
redis.call('SET', KEYS[1], '1', 'EX', ARGV[1])
if sent == 0 then redis.call('SET', KEYS[2], '1', 'EX', ARGV[3]) else redis.call('INCR', KEYS[2]) end
return 1
)lua";

// A whole number of seconds from 1 to a day; anything else takes the default, with a log line.
int64_t secondsSetting(const char* name, int64_t fallback) {
  std::string text = envOr(name, "");
  if (text.empty()) return fallback;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxSettingSeconds) {
    logLine(std::string(name) + " is not a whole number of seconds from 1 to 86400; using " +
            std::to_string(fallback));
    return fallback;
  }
  return value;
}

std::optional<int64_t> parseMicros(const RedisValue& v) {
  if (!v.isText()) return std::nullopt;
  int64_t out = 0;
  const std::string& t = v.text();
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int64_t guessWindowSeconds() {
  static const int64_t seconds = secondsSetting("GUESS_WINDOW_SECONDS", kDefaultGuessWindowSeconds);
  return seconds;
}

int64_t codeIntervalSeconds() {
  static const int64_t seconds = secondsSetting("CODE_INTERVAL_SECONDS", kDefaultCodeIntervalSeconds);
  return seconds;
}

std::string retryAfterText() {
  return "请 " + std::to_string((guessWindowSeconds() + 59) / 60) + " 分钟后再试";
}

GuessAttempt::GuessAttempt(const GuessRule& rule, std::string subject)
    : failKey_(std::string(rule.failPrefix) + subject),
      pendingKey_(std::string(rule.pendingPrefix) + subject),
      attemptId_(newSessionToken()),
      limit_(rule.limit) {
  const auto giveUpAt = std::chrono::steady_clock::now() + kPlaceWaitLimit;
  for (;;) {
    RedisReply r = redisEval(kTakePlaceScript, {failKey_, pendingKey_},
                             {std::to_string(limit_), attemptId_, std::to_string(kPlaceLeaseMillis)});
    if (!r.ok() || !r.value.isList() || r.value.list().size() != 2 || !r.value.list()[0].isInt()) {
      if (!r.ok()) logLine("guessing counter unavailable: " + *r.error);
      state_ = State::Unavailable;
      return;
    }
    started_ = parseMicros(r.value.list()[1]);
    int64_t answer = r.value.list()[0].integer();
    if (answer < 0) {
      state_ = State::Locked;
      return;
    }
    if (answer > 0) {
      state_ = State::Open;
      held_ = true;
      return;
    }
    if (std::chrono::steady_clock::now() >= giveUpAt) {
      state_ = State::Unavailable;
      return;
    }
    std::this_thread::sleep_for(kPlacePollInterval);
  }
}

GuessAttempt::~GuessAttempt() {
  if (!held_) return;
  try {
    finish(kGiveBackScript, false);
  } catch (...) {
    // Also runs while an exception unwinds; a place not given back lapses with its lease.
  }
}

void GuessAttempt::finish(std::string_view script, bool withWindow) {
  if (!std::exchange(held_, false)) return;
  std::vector<std::string> args{attemptId_};
  if (withWindow) args.push_back(std::to_string(guessWindowSeconds()));
  RedisReply r = redisEval(script, {failKey_, pendingKey_}, args);
  // A place that cannot be given back or counted lapses with its lease; the attempt is answered anyway.
  if (!r.ok()) logLine("guessing counter not updated: " + *r.error);
}

void GuessAttempt::failed() {
  finish(kFailedScript, true);
}

void GuessAttempt::succeeded() {
  finish(kSucceededScript, false);
}

void countGuessFailure(const GuessRule& rule, const std::string& subject) {
  RedisReply r = redisEval(
      kFailedScript, {std::string(rule.failPrefix) + subject, std::string(rule.pendingPrefix) + subject},
      {std::string(), std::to_string(guessWindowSeconds())});
  if (!r.ok()) logLine("guessing counter not updated: " + *r.error);
}

SendPermit takeEmailSendPermit(std::string_view type, std::string_view address) {
  std::string subject = std::string(type) + ":" + lowerAscii(address);
  RedisReply r = redisEval(kEmailPermitScript,
                           {std::string(kEmailSentPrefix) + subject, std::string(kEmailDayPrefix) + subject},
                           {std::to_string(codeIntervalSeconds()), std::to_string(kEmailCodesPerDay),
                            std::to_string(kCodeDaySeconds)});
  if (!r.ok() || !r.value.isInt()) {
    if (!r.ok()) logLine("e-mail code counter unavailable: " + *r.error);
    return SendPermit::Unavailable;
  }
  return r.value.integer() == 1 ? SendPermit::Granted : SendPermit::TooSoon;
}

SendPermit takePhoneSendPermit(std::string_view phone) {
  RedisReply r = redisGet().exec({"SET", std::string(kPhoneSentPrefix) + std::string(phone), "1", "NX", "EX",
                                  std::to_string(codeIntervalSeconds())});
  if (!r.ok()) {
    logLine("phone code counter unavailable: " + *r.error);
    return SendPermit::Unavailable;
  }
  return r.value.isText() && r.value.text() == "OK" ? SendPermit::Granted : SendPermit::TooSoon;
}

}  // namespace vemo
