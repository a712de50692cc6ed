#include "blacklist/lookup_keys.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <vector>

#include "blacklist/ipblack_sync.hpp"
#include "blacklist/store.hpp"
#include "domain/ip_rules.hpp"
#include "frame/db.hpp"
#include "frame/redis.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

namespace {

// Only the existence of a lookup key is ever tested; the value is what older readers expect.
constexpr std::string_view kKeyValue = "\"1\"";

// After a rewrite that failed, the next is tried no sooner than this, so a failing database or a Redis
// refusing writes is not asked on every member request.
constexpr std::chrono::seconds kRewriteRetryInterval{5};

std::mutex& keySyncMutex() {
  static std::mutex m;
  return m;
}

void writeKey(const std::string& key, IpbKeyLife life) {
  if (life) {
    redisSetEx(key, *life, std::string(kKeyValue));
  } else {
    redisSet(key, std::string(kKeyValue));
  }
}

// Retires the rules past their end and writes the keys of all active rules afresh (deleting those of
// rules past their end), then the marker; false when the rules could not be read or the marker not
// written. Needs keySyncMutex.
bool rewriteAllKeys() {
  try {
    // Rules switched off here leave the deny files too, on every instance.
    if (ipbRetireExpired() > 0) ipbAnnounceChange();
  } catch (const DbError&) {
    // The rules are still read below; an expired one gets its keys deleted there.
  }
  std::vector<IpBlacklistRow> rules;
  try {
    rules = ipbSelectActive();
  } catch (const DbError&) {
    return false;
  }
  auto wanted = ipbWantedKeys(rules, nowSeconds());
  for (const auto& rule : rules) {
    for (const auto& key : ipbRuleKeys(rule.ip.value_or(""))) {
      if (!wanted.contains(key)) redisDel(key);
    }
  }
  for (const auto& [key, life] : wanted) writeKey(key, life);
  return redisGet().exec({"SET", std::string(kIpbKeySynced), std::string(kKeyValue)}).ok();
}

// Called by the filter when the marker is missing; true when this call rewrote the keys.
bool rewriteKeysAfterLoss() {
  static std::atomic<int64_t> lastFailure{0};
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  int64_t failed = lastFailure.load();
  if (failed != 0 && now - failed < kRewriteRetryInterval.count()) return false;
  // A change or a rewrite under way holds the lock; the member request does not wait for it.
  std::unique_lock lock(keySyncMutex(), std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (rewriteAllKeys()) return true;
  lastFailure.store(now);
  return false;
}

}  // namespace

std::optional<int64_t> ttlSecondsOf(std::optional<std::time_t> expiry) {
  return ttlSecondsOf(expiry, nowSeconds());
}

std::unique_lock<std::mutex> ipbLockKeys() {
  return std::unique_lock(keySyncMutex());
}

void ipbSyncOne(const std::string& ip, bool blocked, std::optional<int64_t> ttl) {
  std::map<std::string, IpbKeyLife> others;
  try {
    others = ipbWantedKeys(ipbSelectActive(), nowSeconds());
  } catch (const DbError&) {
    // Only this rule's own wish is known.
  }
  std::map<std::string, IpbKeyLife> wanted;
  for (const auto& key : ipbRuleKeys(ip)) {
    if (auto it = others.find(key); it != others.end()) wanted.insert(*it);
    if (blocked) ipbWantKey(wanted, key, ttl ? IpbKeyLife(ttlWholeMinutes(*ttl)) : std::nullopt);
    if (auto it = wanted.find(key); it != wanted.end()) {
      writeKey(key, it->second);
    } else {
      redisDel(key);
    }
  }
}

bool ipbBlocked(std::string_view address) {
  std::vector<std::string> keys = ipbLookupKeys(address);
  if (keys.empty()) return false;
  // The marker rides along in the same exchange, so noticing a Redis that lost its data costs nothing.
  std::vector<std::string> args{"MGET", std::string(kIpbKeySynced)};
  args.insert(args.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  RedisReply reply = redisGet().exec(args);
  if (!reply.ok() || !reply.value.isList() || reply.value.list().size() != args.size() - 1) return false;
  const auto& values = reply.value.list();
  bool blocked =
      std::any_of(values.begin() + 1, values.end(), [](const RedisValue& v) { return !v.isNil(); });
  if (values.front().isNil() && rewriteKeysAfterLoss()) return redisExistsAny({args.begin() + 2, args.end()});
  return blocked;
}

void refreshBlacklistCache() {
  std::lock_guard lock(keySyncMutex());
  (void)rewriteAllKeys();
}

}  // namespace vemo
