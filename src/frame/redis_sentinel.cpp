/*
 * Resolves the address of a Redis master by asking sentinels, and keeps the answer for later
 * callers. The constructor turns each listed address into a client; master() asks them in order
 * and caches the first usable reply in current_. That cached address is shared under mu_ and stays
 * in use until forget() is called with the same address, after which the next master() asks again.
 */
#include "frame/redis_sentinel.hpp"

#include "platform/log.hpp"

namespace vemo {

namespace {

constexpr std::string_view kDefaultSentinelPort = "26379";
// A sentinel that does not answer quickly is passed over for the next one.
constexpr std::chrono::milliseconds kSentinelAskLimit{1000};

// An IPv6 host gains brackets so that its own colons cannot be taken for the port separator: "::1"
// with "6379" gives "[::1]:6379". A host already in brackets is left as it is.
std::string hostPort(std::string host, const std::string& port) {
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (host.find(':') != std::string::npos && !bracketed) host = "[" + host + "]";
  return host + ":" + port;
}

}  // namespace

std::vector<std::string> parseSentinelList(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(i, end - i);
    i = end + 1;
    if (entry.empty()) continue;
    // The last colon separates a port only if it is the sole one or follows "]". So "::1" and
    // "[::1]" both become "[::1]:26379", while "[::1]:5000" keeps its port.
    size_t colon = entry.rfind(':');
    bool hasPort = colon != std::string_view::npos &&
                   (entry.front() != '[' ? entry.find(':') == colon : entry[colon - 1] == ']');
    if (hasPort) {
      out.push_back(hostPort(std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))));
    } else {
      out.push_back(hostPort(std::string(entry), std::string(kDefaultSentinelPort)));
    }
  }
  return out;
}

SentinelResolver::SentinelResolver(const std::vector<std::string>& sentinels, std::string masterName)
    : name_(std::move(masterName)) {
  for (const auto& addr : sentinels) {
    redisClient c;
    c.addr = addr;
    c.db = 0;  // sentinels have no databases
    sentinels_.push_back(std::move(c));
  }
}

SentinelResolver::Master SentinelResolver::master() {
  // The lock is held while the sentinels are asked, so callers arriving meanwhile wait and then
  // reuse the address found.
  std::lock_guard lock(mu_);
  if (!current_.empty()) return {current_, std::nullopt};
  std::string lastError = "redis: no sentinel configured";
  for (const auto& s : sentinels_) {
    RedisReply r = s.exec({"SENTINEL", "get-master-addr-by-name", name_}, kSentinelAskLimit);
    if (r.error) {
      lastError = *r.error;
      continue;
    }
    // [host, port]; no value when the sentinel does not know the name.
    if (!r.value.isList() || r.value.list().size() != 2 || !r.value.list()[0].isText() ||
        !r.value.list()[1].isText()) {
      lastError = "redis: sentinel " + s.addr + " does not know master " + name_;
      continue;
    }
    current_ = hostPort(r.value.list()[0].text(), r.value.list()[1].text());
    logLine("redis master " + name_ + " is " + current_ + " (sentinel " + s.addr + ")");
    return {current_, std::nullopt};
  }
  return {"", lastError};
}

void SentinelResolver::forget(const std::string& addr) {
  std::lock_guard lock(mu_);
  if (current_ == addr) current_.clear();
}

bool SentinelResolver::isCurrent(const std::string& addr) {
  std::lock_guard lock(mu_);
  return current_ == addr;
}

}  // namespace vemo
