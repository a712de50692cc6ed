#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vemo {

// Country and city of a client address, as the geolocation services name them.
struct ipLocation {
  std::optional<std::string> Country, City;
};

// Where the two geolocation services live. An unset base address means that service is never asked.
struct IpLocServices {
  std::optional<std::string> primaryUrl;    // GET <base>/json/<address>?lang=zh-CN&fields=...
  std::optional<std::string> secondaryUrl;  // POST <base>/outGetIpInfo
  std::string accessKey;                    // sent to the second service
  std::chrono::milliseconds timeout{5000};  // per request, connection and body included
};

// IPLOC_PRIMARY_URL, IPLOC_SECONDARY_URL, IPLOC_ACCESS_KEY; empty counts as unset.
IpLocServices ipLocServicesFromEnv();

// Owns the services and the location cache. The process uses one instance (see getIpLocation);
// tests build their own against stub servers.
class IpLocator {
 public:
  // The cache is emptied before a store once it holds more than this many entries.
  static constexpr std::size_t kCacheLimit = 10000;
  // Answers longer than this are treated as a failed lookup, so a hostile service cannot exhaust memory.
  static constexpr std::size_t kMaxBodyBytes = 1 << 20;

  explicit IpLocator(IpLocServices services);

  // Never fails; on a miss it may block for up to two service time-outs. The HTTP requests run
  // without the lock, so concurrent misses of one address both ask and the later store wins.
  ipLocation lookup(const std::string& address);

  std::size_t cacheSize() const;
  // Test hook: adds n synthetic entries with both names absent.
  void fillCacheForTest(std::size_t n);

 private:
  ipLocation askPrimary(const std::string& address) const;
  ipLocation askSecondary(const std::string& address) const;

  IpLocServices services_;
  mutable std::mutex ipLocMu;
  std::unordered_map<std::string, ipLocation> ipLocCache;
};

// The process-wide lookup, configured from the environment on first use.
ipLocation getIpLocation(const std::string& address);
std::size_t ipLocCacheSize();

namespace iploc {
// Percent-encodes text as one URL path segment: unreserved characters, sub-delims, ':' and '@' stay.
std::string pathSegmentEscape(std::string_view text);
// application/x-www-form-urlencoded value: unreserved characters stay, space becomes '+'.
std::string formEscape(std::string_view text);
}  // namespace iploc

}  // namespace vemo
