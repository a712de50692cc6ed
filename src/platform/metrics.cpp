/*
 * Counts HTTP requests per route and writes the totals in the Prometheus text format. HttpMetrics
 * maps a path to an index shared by names_ and stats_, and RouteStats at that index counts
 * statuses and durations. render() reads the same counters while requests may still be adding to
 * them, so its figures are not one single snapshot.
 */
#include "platform/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vemo {

// A status keeps the slot it first claimed, and once all slots hold other statuses it is counted
// in otherStatus_. Zero marks a free slot, so a real status must not be 0. When a claim fails,
// compare_exchange_strong loads the winner's status into seen; if that is the same status, the
// slot is used after all.
void RouteStats::record(int status, std::chrono::nanoseconds took) {
  bool counted = false;
  for (size_t i = 0; i < kStatusSlots && !counted; ++i) {
    int seen = slotStatus_[i].load(std::memory_order_relaxed);
    // An empty slot is claimed for a new status; a claim lost to another thread is looked at again.
    if (seen == 0 && slotStatus_[i].compare_exchange_strong(seen, status, std::memory_order_relaxed))
      seen = status;
    if (seen == status) {
      slotCount_[i].add();
      counted = true;
    }
  }
  if (!counted) otherStatus_.add();
  const double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound not below the duration, so a time equal to a bound falls in that bound's
  // bucket, as "le" requires. A time above all bounds gives the index one past them, the +Inf
  // bucket. The bounds must be in ascending order.
  auto bucket = std::lower_bound(kDurationBuckets.begin(), kDurationBuckets.end(), seconds);
  buckets_[static_cast<size_t>(bucket - kDurationBuckets.begin())].add();
  count_.add();
  // A negative duration would wrap to a huge unsigned value, so it adds 0.
  sumNanos_.add(static_cast<uint64_t>(std::max<int64_t>(0, took.count())));
}

std::vector<RouteStats::StatusCount> RouteStats::statuses() const {
  std::vector<StatusCount> out;
  for (size_t i = 0; i < kStatusSlots; ++i) {
    int status = slotStatus_[i].load(std::memory_order_relaxed);
    if (status != 0) out.push_back({status, slotCount_[i].value()});
  }
  // Status 0 stands for the overflow count here, and render() prints it as "other".
  if (uint64_t other = otherStatus_.value()) out.push_back({0, other});
  return out;
}

std::array<uint64_t, kDurationBuckets.size() + 1> RouteStats::buckets() const {
  std::array<uint64_t, kDurationBuckets.size() + 1> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = buckets_[i].value();
  return out;
}

HttpMetrics::HttpMetrics(const std::vector<std::string>& routes) : names_(routes) {
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  // Added after sorting, so that it stays last, where record() looks for it.
  names_.emplace_back("unknown");
  for (size_t i = 0; i < names_.size(); ++i) {
    index_.emplace(names_[i], i);
    // The counters are atomics and cannot be moved, so each RouteStats is held by pointer while
    // the vector grows.
    stats_.push_back(std::make_unique<RouteStats>());
  }
}

// Unregistered paths share one entry, so made-up paths cannot add new series.
void HttpMetrics::record(std::string_view path, int status, std::chrono::nanoseconds took) {
  auto it = index_.find(path);
  // "unknown" is last; a path registered under that very name does not exist.
  size_t i = it == index_.end() || path == "unknown" ? names_.size() - 1 : it->second;
  stats_[i]->record(status, took);
}

void HttpMetrics::render(std::string& out) const {
  metricHeader(out, "vemo_http_requests_total", "counter", "HTTP requests answered, by route and status.");
  for (size_t i = 0; i < names_.size(); ++i) {
    for (const auto& [status, count] : stats_[i]->statuses()) {
      out += "vemo_http_requests_total{route=\"" + metricLabel(names_[i]) + "\",code=\"" +
             (status == 0 ? std::string("other") : std::to_string(status)) + "\"} " + std::to_string(count) +
             "\n";
    }
  }
  metricHeader(out, "vemo_http_request_duration_seconds", "histogram",
               "Time from a complete request to its answer, by route.");
  for (size_t i = 0; i < names_.size(); ++i) {
    const RouteStats& s = *stats_[i];
    uint64_t count = s.count();
    if (count == 0) continue;
    std::string route = metricLabel(names_[i]);
    auto buckets = s.buckets();
    uint64_t cumulative = 0;
    for (size_t b = 0; b < buckets.size(); ++b) {
      // Each stored bucket counts only its own range, while the format wants running totals:
      // counts of 2, 3 and 1 are written as 2, 5 and 6.
      cumulative += buckets[b];
      std::string le = b < kDurationBuckets.size() ? metricNumber(kDurationBuckets[b]) : "+Inf";
      out += "vemo_http_request_duration_seconds_bucket{route=\"" + route + "\",le=\"" + le + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    out += "vemo_http_request_duration_seconds_sum{route=\"" + route + "\"} " + metricNumber(s.sumSeconds()) +
           "\n";
    // The buckets are read one by one while requests go on: the count is their total, so the +Inf bucket
    // and the count always agree.
    out += "vemo_http_request_duration_seconds_count{route=\"" + route + "\"} " + std::to_string(cumulative) +
           "\n";
  }
}

// Escapes backslash, quote and newline, which would otherwise end or break the quoted label value.
std::string metricLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string metricNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Plain decimals read best ("0.0005" rather than "5e-04"); exponents only for the very large or small.
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e15);
  auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

// The help text is written unescaped and must stay on one line.
void metricHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace vemo
