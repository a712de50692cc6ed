#pragma once

// Redis through Sentinel: the service asks a sentinel which server is the master of the group it names,
// uses that one until a connection to it fails or it answers as a replica (READONLY), and then asks again,
// so a failover needs no restart.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/redis.hpp"

namespace vemo {

// "host:port" entries separated by commas or blanks; an IPv6 host in brackets ("[::1]:26379"). A port
// left out is 26379.
std::vector<std::string> parseSentinelList(std::string_view text);

class SentinelResolver {
 public:
  SentinelResolver(const std::vector<std::string>& sentinels, std::string masterName);

  struct Master {
    std::string addr;  // host:port, an IPv6 host in brackets
    std::optional<std::string> error;
  };
  // The master in use, else the one the first answering sentinel names (the sentinels are asked in turn).
  Master master();
  // A connection to `addr` failed or it answered as a replica: unless the master in use has changed in
  // the meantime, the next master() asks the sentinels again.
  void forget(const std::string& addr);
  // True when `addr` is the master in use (connections to any other are not reused).
  bool isCurrent(const std::string& addr);

 private:
  std::vector<redisClient> sentinels_;
  std::string name_;
  std::mutex mu_;
  std::string current_;
};

}  // namespace vemo
