#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "accounts/admin_user.hpp"
#include "app/ops_listener.hpp"
#include "app/ops_metrics.hpp"
#include "app/pipeline.hpp"
#include "app/route_table.hpp"
#include "blacklist/ipblack_sync.hpp"
#include "blacklist/lookup_keys.hpp"
#include "frame/config.hpp"
#include "frame/db.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "settings/system.hpp"
#include "uploads/upload.hpp"

namespace vemo {
namespace {

// Handlers block on MariaDB and Redis round trips, so a few more workers than cores keep the cores busy;
// many more only add thread wake-ups. On 2 cores 4 and 8 gave the most session checks for the least CPU
// per request, 16 and 32 cost more CPU (README, Benchmarks); 8 leaves room for slow calls and bcrypt.
int workerCount() {
  constexpr int kDefaultWorkers = 8;
  int n = std::atoi(envOr("HTTP_WORKERS", "").c_str());
  return n > 0 ? n : kDefaultWorkers;
}

// A time-out setting in milliseconds: unset keeps the default; anything but a whole number from 1 to a
// day stops the start.
std::chrono::milliseconds millisSetting(const char* name, std::chrono::milliseconds fallback) {
  const auto value = rangedSetting(name, 1, 86'400'000, "milliseconds");
  return value ? std::chrono::milliseconds(*value) : fallback;
}

HttpServerOptions serverOptions() {
  HttpServerOptions o;
  o.headerTimeout = millisSetting("HTTP_HEADER_TIMEOUT_MS", o.headerTimeout);
  o.idleTimeout = millisSetting("HTTP_IDLE_TIMEOUT_MS", o.idleTimeout);
  o.shutdownTimeout = millisSetting("HTTP_SHUTDOWN_TIMEOUT_MS", o.shutdownTimeout);
  return o;
}

// Unset: all interfaces. Behind nginx on the same host it is a loopback address, so no client can reach
// the service around nginx, whose forwarding headers the blacklist and the registration limit rely on.
std::string bindAddress() {
  std::string address = envOr("BIND_ADDRESS", "");
  if (!address.empty() && !isIpAddress(address))
    throw std::invalid_argument("BIND_ADDRESS \"" + address + "\" is not an IP address");
  return address;
}

// The operations listener's address: OPS_ADDRESS, else the loopback address. None when OPS_PORT is unset.
std::optional<std::pair<std::string, std::string>> opsEndpoint() {
  std::string port = envOr("OPS_PORT", "");
  if (port.empty()) return std::nullopt;
  auto number = parseInt64(port);
  if (!number || *number < 1 || *number > 65535)
    throw std::invalid_argument("OPS_PORT \"" + port + "\" is not a port number");
  std::string address = envOr("OPS_ADDRESS", "127.0.0.1");
  if (!isIpAddress(address))
    throw std::invalid_argument("OPS_ADDRESS \"" + address + "\" is not an IP address");
  return std::make_pair(address, port);
}

// Sentinel needs both the sentinels and the name of the master; one without the other is a mistake
// that would otherwise quietly use REDIS_HOST.
void checkSentinelSettings() {
  bool sentinels = !envOr("REDIS_SENTINELS", "").empty();
  bool master = !envOr("REDIS_MASTER_NAME", "").empty();
  if (sentinels != master)
    throw std::invalid_argument(sentinels ? "REDIS_SENTINELS is set but REDIS_MASTER_NAME is not"
                                          : "REDIS_MASTER_NAME is set but REDIS_SENTINELS is not");
}

int run() {
  // A peer that went away must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  Config cfg;
  HttpServerOptions options;
  std::string bind;
  std::optional<std::pair<std::string, std::string>> ops;
  try {
    cfg = loadConfig();
    options = serverOptions();
    bind = bindAddress();
    ops = opsEndpoint();
    checkSentinelSettings();
  } catch (const std::invalid_argument& e) {
    logLine(std::string("invalid setting: ") + e.what());
    return 1;
  }
  try {
    openDB(cfg);
  } catch (const std::exception& e) {
    logLine(std::string("openDB failed: ") + e.what());
    return 1;
  }
  refreshBlacklistCache();
  initGlobalConfig();
  ensureBootstrapAdmin();
  // Writes the deny file from the table now, and again whenever any instance changes a rule.
  BlacklistFileSync blacklistSync;

  const Mux mux(routeTable());
  std::vector<std::string> routes;
  for (const auto& route : mux.routes()) routes.emplace_back(route.path);
  static ServiceMetrics metrics(routes);
  // Every answered request is counted by its route, status and time.
  Handler pipeline = [inner = makePipeline(mux, cfg.CORSOrigins)](Request& req, Response& res) {
    const auto started = std::chrono::steady_clock::now();
    inner(req, res);
    metrics.record(req, res, std::chrono::steady_clock::now() - started);
  };

  std::optional<OpsListener> opsListener;
  if (ops) {
    try {
      opsListener.emplace(ops->first, ops->second, [] { return metrics.render(db()); });
    } catch (const std::exception& e) {
      logLine(std::string("listen failed: ") + e.what());
      return 1;
    }
    logLine("operations listener on " + listenAddressText(ops->first, ops->second));
  }

  options.workerThreads = workerCount();
  options.bodyLimit = kUploadBodyLimit;
  HttpServer server(
      pipeline, [&mux](const Request& req) { return answersWithoutIo(mux, req); }, options);
  logLine("listening on " + listenAddressText(bind, cfg.Port));
  size_t unanswered = 0;
  try {
    server.listen(bind, cfg.Port);
    unanswered = server.run();
  } catch (const std::exception& e) {
    logLine(std::string("listen failed: ") + e.what());
    return 1;
  }
  if (unanswered > 0) {
    logLine("stopped after " + std::to_string(options.shutdownTimeout.count()) + " ms with " +
            std::to_string(unanswered) + " requests unanswered");
    // Their handlers still occupy worker threads; waiting for them would stretch the bounded stop.
    std::_Exit(0);
  }
  return 0;
}

}  // namespace
}  // namespace vemo

int main() {
  return vemo::run();
}
