#pragma once

// Keeps the deny file of every instance in step with the blacklist table. Each instance has its own
// nginx and deny file; the table and Redis are shared. An instance that changes a rule raises a version
// number in Redis and publishes it; every instance listens, and rewrites its file from the table (and
// reloads its nginx when the text changed) when the version moved. The version is also read every few
// seconds, and the file is rewritten whenever the instance starts or its subscription is made again, so
// a message missed while a connection was down is caught up.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

namespace vemo {

inline constexpr std::string_view kIpbVersionKey = "ip_blacklist_sync:version";
inline constexpr std::string_view kIpbChangedChannel = "ip_blacklist_sync:changed";
// How often the version is read without a message, and how long a lost subscription waits before it
// tries again: together well within the 5 s in which a change reaches every instance.
inline constexpr std::chrono::milliseconds kIpbVersionCheckInterval{2000};
inline constexpr std::chrono::milliseconds kIpbResubscribeDelay{1000};

// Tells every instance (this one included) that the rules changed. Redis failures are ignored: the
// instances then catch up when their subscription is made again.
void ipbAnnounceChange();

// Regenerates this instance's deny file and reloads nginx when the text changed; true when it reloaded.
bool ipbRewriteFileIfChanged();

// The listening thread of this instance: started by the constructor, stopped and joined by the
// destructor.
class BlacklistFileSync {
 public:
  BlacklistFileSync();
  ~BlacklistFileSync();
  BlacklistFileSync(const BlacklistFileSync&) = delete;
  BlacklistFileSync& operator=(const BlacklistFileSync&) = delete;

 private:
  void run();
  // Waits up to `d`; false when the sync is stopping.
  bool pause(std::chrono::milliseconds d);
  bool stopping();

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vemo
