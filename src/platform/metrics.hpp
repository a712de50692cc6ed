#pragma once

// Counters and histograms for the Prometheus text format. Every figure is an atomic updated with relaxed
// order: a request pays a few increments on memory no lock guards, and a reader may see a request's
// count a moment before its duration, which a scrape every few seconds never notices.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vemo {

class Counter {
 public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Upper bounds of the request duration buckets, in seconds; +Inf follows.
inline constexpr std::array<double, 14> kDurationBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Requests of one route: how many per answer status, and how long they took.
class RouteStats {
 public:
  void record(int status, std::chrono::nanoseconds took);

  struct StatusCount {
    int status;
    uint64_t count;
  };
  // The statuses seen, in the order first seen; answers beyond kStatusSlots distinct statuses count
  // under status 0.
  std::vector<StatusCount> statuses() const;
  // Per bucket (kDurationBuckets, then +Inf), not cumulative.
  std::array<uint64_t, kDurationBuckets.size() + 1> buckets() const;
  uint64_t count() const { return count_.value(); }
  double sumSeconds() const { return static_cast<double>(sumNanos_.value()) / 1e9; }

  static constexpr size_t kStatusSlots = 12;

 private:
  std::array<std::atomic<int>, kStatusSlots> slotStatus_{};
  std::array<Counter, kStatusSlots> slotCount_;
  Counter otherStatus_;
  std::array<Counter, kDurationBuckets.size() + 1> buckets_;
  Counter count_;
  Counter sumNanos_;
};

// The request figures by route: every registered path has its own, any other path counts as "unknown",
// so the number of series is fixed at start whatever paths callers send.
class HttpMetrics {
 public:
  explicit HttpMetrics(const std::vector<std::string>& routes);
  HttpMetrics(const HttpMetrics&) = delete;
  HttpMetrics& operator=(const HttpMetrics&) = delete;

  void record(std::string_view path, int status, std::chrono::nanoseconds took);
  // vemo_http_requests_total{route,code} and the vemo_http_request_duration_seconds histogram.
  void render(std::string& out) const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> names_;  // route paths, then "unknown"
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> index_;
  std::vector<std::unique_ptr<RouteStats>> stats_;
};

// A label value with \, " and line feeds escaped.
std::string metricLabel(std::string_view value);
// A sample value: integers without a fraction, others in the shortest form that reads back the same.
std::string metricNumber(double value);
// "# HELP name help\n# TYPE name type\n".
void metricHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help);

}  // namespace vemo
