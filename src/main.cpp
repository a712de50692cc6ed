#include <cstdlib>
#include <exception>
#include <string>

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
#include "language.hpp"
#include "loan.hpp"
#include "member.hpp"
#include "middleware.hpp"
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

int workerCount() {
  int n = std::atoi(envOr("HTTP_WORKERS", "32").c_str());
  return n > 0 ? n : 32;
}

int run() {
  Config cfg = loadConfig();
  try {
    openDB(cfg);
  } catch (const std::exception& e) {
    logLine(std::string("openDB failed: ") + e.what());
    return 1;
  }
  refreshBlacklistCache();
  initGlobalConfig();
  ensureBootstrapAdmin();

  static Mux mux;
  registerRoutes(mux);

  const std::string origins = cfg.CORSOrigins;
  Handler pipeline = [origins](Request& req, Response& res) {
    if (corsMiddleware(origins, req, res)) return;
    if (ipBlockMiddleware(req, res)) return;
    if (authMiddleware(req, res)) return;
    recoverMiddleware(req, res, [&] { mux.serve(req, res); });
  };

  HttpServerOptions options;
  options.workerThreads = workerCount();
  HttpServer server(pipeline, answersWithoutIo, options);
  logLine("listening on :" + cfg.Port);
  try {
    server.listen(cfg.Port);
    server.run();
  } catch (const std::exception& e) {
    logLine(std::string("listen failed: ") + e.what());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace vemo

int main() {
  return vemo::run();
}
