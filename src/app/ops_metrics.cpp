/*
 * Counts answered requests and logins and writes them out as Prometheus text. record takes an
 * answered request and sorts logins by what the answer says; render reads those counters and adds
 * the figures of the pool, the database, Redis and the IP blacklist, which are kept elsewhere. The
 * order of kLoginRoutes and kLoginOutcomes fixes the place of each counter in logins_, so both
 * functions must compute the same index.
 */
#include "app/ops_metrics.hpp"

#include <string_view>

#include "blacklist/filter.hpp"
#include "frame/redis.hpp"

namespace vemo {

namespace {

struct LoginRoute {
  std::string_view path;
  std::string_view kind;
};
constexpr std::array<LoginRoute, 2> kLoginRoutes = {
    {{"/vemo/admin/user/login", "admin"}, {"/vemo/web/member/login", "member"}}};
// loginOutcome returns positions in this list, so the two must change together. Two routes with
// three outcomes need 2 * 3 = 6 counters, the size of logins_.
constexpr std::array<std::string_view, 3> kLoginOutcomes = {"success", "failure", "error"};

// Every answer is an envelope whose first member is the code: 0 is a login, 8000 (or a server error) is a
// failure of the system, anything else a refused login.
size_t loginOutcome(const Response& res) {
  std::string_view body = res.body;
  // Compares the first bytes of the body, so the envelope must have no blanks there. The comma
  // keeps a code such as 80001 from matching 8000.
  if (res.status >= 500 || body.starts_with("{\"code\":8000,")) return 2;
  return body.starts_with("{\"code\":0,") ? 0 : 1;
}

}  // namespace

ServiceMetrics::ServiceMetrics(const std::vector<std::string>& routes) : http_(routes) {}

void ServiceMetrics::record(const Request& req, const Response& res, std::chrono::nanoseconds took) {
  http_.record(req.path, res.status, took);
  for (size_t k = 0; k < kLoginRoutes.size(); ++k) {
    // A request with another method still counts in the HTTP figures, but not as a login attempt.
    if (req.path == kLoginRoutes[k].path && req.method == "POST") {
      // A member login answered with code 8000 lands at 1 * 3 + 2 = 5, the last counter.
      logins_[k * kLoginOutcomes.size() + loginOutcome(res)].add();
    }
  }
}

std::string ServiceMetrics::render(Pool& pool) const {
  std::string out;
  http_.render(out);

  Pool::Stats s = pool.stats();
  metricHeader(out, "vemo_db_pool_connections", "gauge",
               "Database connections by state; waiting counts callers, not connections.");
  out += "vemo_db_pool_connections{state=\"idle\"} " + std::to_string(s.idle) + "\n";
  // open includes the idle connections: 10 open with 4 idle makes 6 in use.
  out += "vemo_db_pool_connections{state=\"in_use\"} " + std::to_string(s.open - s.idle) + "\n";
  out += "vemo_db_pool_connections{state=\"waiting\"} " + std::to_string(s.waiting) + "\n";

  metricHeader(out, "vemo_db_errors_total", "counter",
               "Database errors: connections, statements, time-outs.");
  out += "vemo_db_errors_total " + std::to_string(dbErrorCount()) + "\n";
  metricHeader(out, "vemo_redis_errors_total", "counter", "Redis commands that failed or were refused.");
  out += "vemo_redis_errors_total " + std::to_string(redisErrorCount()) + "\n";
  metricHeader(out, "vemo_ipblack_blocked_total", "counter", "Member requests refused by the IP blacklist.");
  out += "vemo_ipblack_blocked_total " + std::to_string(ipbBlockedRequests().value()) + "\n";

  metricHeader(out, "vemo_logins_total", "counter", "Login attempts by kind and outcome.");
  // Writes all six series, zeros included, so each one exists before its first login.
  for (size_t k = 0; k < kLoginRoutes.size(); ++k) {
    for (size_t o = 0; o < kLoginOutcomes.size(); ++o) {
      out += "vemo_logins_total{kind=\"" + std::string(kLoginRoutes[k].kind) + "\",outcome=\"" +
             std::string(kLoginOutcomes[o]) + "\"} " +
             std::to_string(logins_[k * kLoginOutcomes.size() + o].value()) + "\n";
    }
  }
  return out;
}

}  // namespace vemo
