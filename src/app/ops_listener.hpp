#pragma once

// The operations listener: a port of its own, apart from the public routes, for load balancers and
// monitoring. GET /healthz answers 200 "ok" when a database statement and a Redis PING both succeed
// within a second each, else 503 naming what failed; GET /metrics answers the Prometheus text.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/fd.hpp"

namespace vemo {

struct HealthReport {
  bool healthy = false;
  std::string text;  // "ok", or one line per failed check
};

// Runs the two checks, each bounded by one second.
HealthReport checkHealth();

class OpsListener {
 public:
  // Binds address:port (an IP address; the port a number from 1 to 65535); throws std::runtime_error with
  // the reason. `metrics` builds the /metrics text.
  OpsListener(const std::string& address, const std::string& port, std::function<std::string()> metrics);
  ~OpsListener();
  OpsListener(const OpsListener&) = delete;
  OpsListener& operator=(const OpsListener&) = delete;

 private:
  void run();
  void serve(int fd);

  UniqueFd listener_;
  std::function<std::string()> metrics_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vemo
