#pragma once

// The service's figures for the operations listener's /metrics, in the Prometheus text format.

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/metrics.hpp"
#include "platform/sql.hpp"

namespace vemo {

class ServiceMetrics {
 public:
  // `routes`: every registered path; any other counts as "unknown".
  explicit ServiceMetrics(const std::vector<std::string>& routes);

  // One answered request; logins are also counted by kind and outcome, read from the answer.
  void record(const Request& req, const Response& res, std::chrono::nanoseconds took);

  // The whole /metrics text: requests and their durations, the pool's connections, database and Redis
  // errors, blocked requests and logins.
  std::string render(Pool& pool) const;

 private:
  HttpMetrics http_;
  // By kind (admin, member) and outcome (success, failure, error).
  std::array<Counter, 6> logins_;
};

}  // namespace vemo
