/*
 * Checks the text the metrics classes produce and how Redis Sentinel addresses are read and tried.
 * The HTTP tests pass known status codes and durations to record, render them into a string and
 * look for exact sample lines, so they pin label order and number format as well as counts.
 * RouteStats is also driven directly, for its limited status slots and for records from several
 * threads. The Sentinel tests need no server; the last one relies on nothing answering on port 1
 * of the local host.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frame/redis_sentinel.hpp"
#include "platform/metrics.hpp"

namespace vemo {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The added newline pins the end of the sample, so a value of 2 does not match 20. The start is
// not pinned.
bool has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(HttpMetrics, CountsRegisteredRoutesAndFoldsEverythingElseIntoUnknown) {
  // The routes are unsorted and /vemo/a is listed twice; its requests are still expected under one
  // series.
  HttpMetrics m({"/vemo/b", "/vemo/a", "/vemo/a"});
  m.record("/vemo/a", 200, microseconds(300));
  m.record("/vemo/a", 200, milliseconds(20));
  m.record("/vemo/a", 500, milliseconds(2));
  m.record("/vemo/x/123", 404, microseconds(1));
  m.record("/vemo/y", 404, microseconds(1));
  // A route literally named "unknown" is not registered either, so it joins the two paths above
  // and makes 3.
  m.record("unknown", 404, microseconds(1));
  std::string out;
  m.render(out);
  EXPECT_TRUE(has(out, "# TYPE vemo_http_requests_total counter"));
  EXPECT_TRUE(has(out, R"(vemo_http_requests_total{route="/vemo/a",code="200"} 2)"));
  EXPECT_TRUE(has(out, R"(vemo_http_requests_total{route="/vemo/a",code="500"} 1)"));
  EXPECT_TRUE(has(out, R"(vemo_http_requests_total{route="unknown",code="404"} 3)"));
  EXPECT_EQ(out.find("/vemo/x"), std::string::npos);
  // A route without requests has no samples.
  EXPECT_EQ(out.find(R"(route="/vemo/b")"), std::string::npos);
  EXPECT_TRUE(has(out, "# TYPE vemo_http_request_duration_seconds histogram"));
  EXPECT_TRUE(has(out, R"(vemo_http_request_duration_seconds_bucket{route="/vemo/a",le="0.0005"} 1)"));
  EXPECT_TRUE(has(out, R"(vemo_http_request_duration_seconds_bucket{route="/vemo/a",le="0.001"} 1)"));
  // Buckets are cumulative: 0.3 ms and 2 ms are within 0.0025 s, and the 20 ms request joins at
  // 0.025.
  EXPECT_TRUE(has(out, R"(vemo_http_request_duration_seconds_bucket{route="/vemo/a",le="0.0025"} 2)"));
  EXPECT_TRUE(has(out, R"(vemo_http_request_duration_seconds_bucket{route="/vemo/a",le="0.025"} 3)"));
  EXPECT_TRUE(has(out, R"(vemo_http_request_duration_seconds_bucket{route="/vemo/a",le="+Inf"} 3)"));
  EXPECT_TRUE(has(out, R"(vemo_http_request_duration_seconds_count{route="/vemo/a"} 3)"));
  // 0.0003 + 0.02 + 0.002 = 0.0223 seconds.
  EXPECT_TRUE(has(out, R"(vemo_http_request_duration_seconds_sum{route="/vemo/a"} 0.0223)"));
}

TEST(HttpMetrics, AnswersOnABucketBoundCountInThatBucket) {
  HttpMetrics m({"/r"});
  m.record("/r", 200, milliseconds(1));
  // 30 seconds lies above the 10-second bucket, so it shows only in +Inf.
  m.record("/r", 200, std::chrono::seconds(30));
  std::string out;
  m.render(out);
  EXPECT_TRUE(has(out, R"(vemo_http_request_duration_seconds_bucket{route="/r",le="0.0005"} 0)"));
  EXPECT_TRUE(has(out, R"(vemo_http_request_duration_seconds_bucket{route="/r",le="0.001"} 1)"));
  EXPECT_TRUE(has(out, R"(vemo_http_request_duration_seconds_bucket{route="/r",le="10"} 1)"));
  EXPECT_TRUE(has(out, R"(vemo_http_request_duration_seconds_bucket{route="/r",le="+Inf"} 2)"));
}

TEST(RouteStats, StatusesBeyondTheSlotsCountAsOther) {
  RouteStats s;
  // Sends kStatusSlots + 3 distinct codes. The first ones fill the slots, and the last three share
  // one entry, reported last with status 0.
  for (int status = 200; status < 200 + static_cast<int>(RouteStats::kStatusSlots) + 3; ++status)
    s.record(status, {});
  auto seen = s.statuses();
  ASSERT_EQ(seen.size(), RouteStats::kStatusSlots + 1);
  EXPECT_EQ(seen.front().status, 200);
  EXPECT_EQ(seen.back().status, 0);
  EXPECT_EQ(seen.back().count, 3u);
}

TEST(RouteStats, ConcurrentRecordsAreAllCounted) {
  RouteStats s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      // Each thread records 200 for odd i and its own code, 400 to 403, for even i. That makes
      // five statuses, with 200 contended by all four threads.
      for (int i = 0; i < 10000; ++i) s.record(i % 2 ? 200 : 400 + t, microseconds(10));
    });
  }
  for (auto& t : threads) t.join();
  uint64_t total = 0;
  for (const auto& c : s.statuses()) {
    EXPECT_NE(c.status, 0);
    total += c.count;
  }
  EXPECT_EQ(total, 40000u);
  EXPECT_EQ(s.count(), 40000u);
  EXPECT_EQ(s.statuses().size(), 5u);
}

TEST(Metrics, LabelsAndNumbers) {
  EXPECT_EQ(metricLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(metricNumber(1), "1");
  EXPECT_EQ(metricNumber(0.0025), "0.0025");
  EXPECT_EQ(metricNumber(1.0 / 0.0), "+Inf");
}

struct SentinelListCase {
  std::string text;
  std::vector<std::string> parsed;
};

// Commas and spaces both separate entries, empty entries vanish, and a missing port becomes 26379.
TEST(Sentinel, ListEntriesGetTheirPortAndIpv6Brackets) {
  std::vector<SentinelListCase> cases = {
      {"", {}},
      {"10.0.0.1:26380", {"10.0.0.1:26380"}},
      {"a:1, b:2,c:3", {"a:1", "b:2", "c:3"}},
      {"sentinel-1", {"sentinel-1:26379"}},
      {"[::1]:5000 [fd00::2]", {"[::1]:5000", "[fd00::2]:26379"}},
      {" ,, ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSentinelList(c.text), c.parsed) << c.text;
}

TEST(Sentinel, NoSentinelAnsweringIsAnError) {
  SentinelResolver r({"127.0.0.1:1"}, "m");
  auto m = r.master();
  EXPECT_TRUE(m.addr.empty());
  ASSERT_TRUE(m.error.has_value());
  EXPECT_NE(m.error->find("127.0.0.1:1"), std::string::npos);
  EXPECT_FALSE(r.isCurrent("127.0.0.1:1"));
}

}  // namespace
}  // namespace vemo
