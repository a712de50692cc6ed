#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "adminuser.hpp"
#include "auth.hpp"
#include "channel.hpp"
#include "common.hpp"
#include "config.hpp"
#include "configcontent.hpp"
#include "dayloan.hpp"
#include "db.hpp"
#include "global.hpp"
#include "ipblack.hpp"
#include "ipblack_sync.hpp"
#include "language.hpp"
#include "loan.hpp"
#include "member.hpp"
#include "middleware.hpp"
#include "ops_listener.hpp"
#include "ops_metrics.hpp"
#include "order.hpp"
#include "order_edit.hpp"
#include "order_list.hpp"
#include "order_status.hpp"
#include "order_web.hpp"
#include "order_write.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "router.hpp"
#include "webmember.hpp"
#include "words.hpp"

namespace vemo {
namespace {

void registerRoutes(Mux& mux) {
  registerWordsRoutes(mux);
  registerLoanRoutes(mux);
  registerDayLoanRoutes(mux);
  registerConfigContentRoutes(mux);
  registerChannelRoutes(mux);
  registerLanguageRoutes(mux);
  registerGlobalRoutes(mux);
  registerOrderListRoutes(mux);
  registerOrderRoutes(mux);
  registerOrderStatusRoutes(mux);
  registerOrderEditRoutes(mux);
  registerOrderWriteRoutes(mux);
  registerWebOrderRoutes(mux);
  registerMemberRoutes(mux);
  registerIpBlackRoutes(mux);
  registerAdminUserRoutes(mux);
  registerWebMemberRoutes(mux);
  registerCommonRoutes(mux);
}

// Requests whose answer is settled before any database or Redis work (CORS pre-flight, a wrong method
// on a path the IP filter does not examine) are answered on the I/O thread, sparing two thread hops.
bool answersWithoutIo(const Request& req) {
  return req.method == "OPTIONS" || (!ipFilterExamines(req.path) && methodGuardFail(req));
}

// Handlers block on MariaDB and Redis round trips, so a few more workers than cores keep the cores busy;
// many more only add thread wake-ups. On 2 cores 4 and 8 gave the most session checks for the least CPU
// per request, 16 and 32 cost more CPU (README, Benchmarks); 8 leaves room for slow calls and bcrypt.
int workerCount() {
  constexpr int kDefaultWorkers = 8;
  int n = std::atoi(envOr("HTTP_WORKERS", "").c_str());
  return n > 0 ? n : kDefaultWorkers;
}

// A time-out setting in milliseconds: unset keeps the default; anything but a whole number from 1 to a
// day stops the start, so a typo cannot silently switch a protection off.
std::chrono::milliseconds millisSetting(const char* name, std::chrono::milliseconds fallback) {
  std::string text = envOr(name, "");
  if (text.empty()) return fallback;
  auto value = parseInt64(text);
  if (!value || *value < 1 || *value > 86'400'000)
    throw std::invalid_argument(std::string(name) + " \"" + text +
                                "\" is not a number of milliseconds from 1 to 86400000");
  return std::chrono::milliseconds(*value);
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
  Config cfg = loadConfig();
  HttpServerOptions options;
  std::string bind;
  std::optional<std::pair<std::string, std::string>> ops;
  try {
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

  static Mux mux;
  registerRoutes(mux);
  std::vector<std::string> routes;
  for (const auto& [path, method] : routeMethods()) routes.push_back(path);
  static ServiceMetrics metrics(routes);

  const std::string origins = cfg.CORSOrigins;
  Handler pipeline = [origins](Request& req, Response& res) {
    const auto started = std::chrono::steady_clock::now();
    DbTimeBudget dbBudget(kDbTimeLimit);
    [&] {
      if (corsMiddleware(origins, req, res)) return;
      if (ipBlockMiddleware(req, res)) return;
      if (authMiddleware(req, res)) return;
      recoverMiddleware(req, res, [&] { mux.serve(req, res); });
    }();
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
  HttpServer server(pipeline, answersWithoutIo, options);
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
