#include "blacklist/ipblack_sync.hpp"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "blacklist/deny_file.hpp"
#include "domain/ip_deny_text.hpp"
#include "frame/config.hpp"
#include "frame/redis.hpp"
#include "platform/crypto.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace vemo {

namespace {

// How long a wait for a message lasts before the thread looks at the clock and its stop flag again.
constexpr std::chrono::milliseconds kMessageWait{500};

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The version in Redis; none when it cannot be read or was never raised.
std::optional<int64_t> currentVersion() {
  RedisReply r = redisGet().exec({"GET", std::string(kIpbVersionKey)});
  if (r.error || !r.value.isText()) return std::nullopt;
  return parseInt64(r.value.text());
}

// What this instance announced itself: its own changes already rewrote its file and reloaded its nginx.
struct OwnAnnouncements {
  const std::string token = secureRandomHex(8);
  std::atomic<int64_t> latest{0};
  // Announcements between raising the version and recording it in `latest`: while there is one, a
  // version read from Redis may be this instance's own and is not taken for another's.
  std::atomic<int> inFlight{0};
};

OwnAnnouncements& own() {
  static OwnAnnouncements announced;
  return announced;
}

// Counts an announcement as under way for its lifetime.
class AnnouncementUnderWay {
 public:
  AnnouncementUnderWay() { ++own().inFlight; }
  ~AnnouncementUnderWay() { --own().inFlight; }
  AnnouncementUnderWay(const AnnouncementUnderWay&) = delete;
  AnnouncementUnderWay& operator=(const AnnouncementUnderWay&) = delete;
};

}  // namespace

void ipbAnnounceChange() {
  AnnouncementUnderWay underWay;
  RedisReply raised = redisGet().exec({"INCR", std::string(kIpbVersionKey)});
  if (raised.error || !raised.value.isInt()) return;
  int64_t version = raised.value.integer();
  int64_t before = own().latest.load();
  while (before < version && !own().latest.compare_exchange_weak(before, version)) {
  }
  redisGet().exec({"PUBLISH", std::string(kIpbChangedChannel), std::to_string(version) + " " + own().token});
}

bool ipbRewriteFileIfChanged() {
  const std::string folder = fileFolder();
  std::optional<std::string> before = readFile(folder + std::string(kIpbNginxFileName));
  IpbGenerated generated = ipbGenerateNginxConf();
  if (generated.error) {
    logLine("blacklist sync: deny file not rewritten: " + *generated.error);
    return false;
  }
  if (before == generated.conf.content) return false;
  // A first file without rules changes nothing nginx enforces (and nginx may not run yet).
  if (!before && generated.conf.content == ipbNginxText(folder, {}, 0)) return false;
  ipbReloadNginx();
  return true;
}

BlacklistFileSync::BlacklistFileSync() : thread_([this] { run(); }) {}

BlacklistFileSync::~BlacklistFileSync() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool BlacklistFileSync::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

bool BlacklistFileSync::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

void BlacklistFileSync::run() {
  RedisSubscription sub(redisGet(), std::string(kIpbChangedChannel));
  std::optional<int64_t> seen;
  bool written = false;
  bool reportedLoss = false;
  auto lastCheck = std::chrono::steady_clock::now();
  while (!stopping()) {
    if (!sub.isOpen()) {
      if (auto err = sub.open()) {
        // An instance that starts writes its file from the table even while Redis is away.
        if (!written) {
          ipbRewriteFileIfChanged();
          written = true;
        }
        if (!reportedLoss) logLine("blacklist sync: no subscription, trying again: " + *err);
        reportedLoss = true;
        if (!pause(kIpbResubscribeDelay)) break;
        continue;
      }
      if (reportedLoss) logLine("blacklist sync: subscribed again");
      reportedLoss = false;
      // Whatever was published while there was no subscription is lost: the version is read before the
      // table, and the file rewritten from the table.
      seen = currentVersion();
      ipbRewriteFileIfChanged();
      written = true;
      lastCheck = std::chrono::steady_clock::now();
    }
    std::string message;
    auto event = sub.next(kMessageWait, message);
    if (event == RedisSubscription::Event::Lost) {
      logLine("blacklist sync: subscription lost: " + sub.error());
      reportedLoss = true;
      continue;
    }
    if (event == RedisSubscription::Event::Message) {
      // "<version> <token of the announcing instance>"
      size_t blank = message.find(' ');
      if (blank != std::string::npos && message.substr(blank + 1) == own().token) continue;
      if (auto v = parseInt64(message.substr(0, blank)); v && (!seen || *v > *seen)) seen = v;
      ipbRewriteFileIfChanged();
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - lastCheck < kIpbVersionCheckInterval) continue;
    lastCheck = now;
    auto version = currentVersion();
    // Looked at again at the next check when an announcement of this instance may be that version.
    if (own().inFlight.load() > 0) continue;
    if (version && version != seen) {
      seen = version;
      if (*version != own().latest.load()) ipbRewriteFileIfChanged();
    }
  }
}

}  // namespace vemo
