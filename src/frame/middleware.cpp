/*
 * Puts CORS headers on responses and turns exceptions that escape request handling into error
 * replies. The configured origins are either a single star or a comma list, which is split again
 * for each request that names an origin.
 */
#include "frame/middleware.hpp"

#include <exception>

#include "frame/response.hpp"
#include "platform/log.hpp"

namespace vemo {

std::vector<std::string> splitComma(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t b = item.find_first_not_of(" \t\n\r");
    // A blank item stays in the list as an empty string: "a, ,b" gives "a", "" and "b".
    items.emplace_back(b == std::string_view::npos ? std::string_view{} : item.substr(b));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

bool corsMiddleware(const std::string& origins, const Request& req, Response& res) {
  if (origins == "*") {
    res.setHeader("Access-Control-Allow-Origin", "*");
  } else {
    std::string_view origin = req.header("Origin");
    // Without this test a request with no origin would match an empty list item.
    if (!origin.empty()) {
      for (const auto& item : splitComma(origins)) {
        if (item == origin) {
          res.setHeader("Access-Control-Allow-Origin", origin);
          // The answer depends on the asking origin, so caches must keep one copy per origin.
          res.setHeader("Vary", "Origin");
          break;
        }
      }
    }
  }
  res.setHeader("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", "Content-Type,Authorization,Token");
  res.setHeader("Access-Control-Allow-Credentials", "true");
  if (req.method == "OPTIONS") {
    res.status = 204;
    return true;
  }
  return false;
}

void recoverMiddleware(Request& req, Response& res, const std::function<void()>& next) {
  try {
    next();
  } catch (const std::exception& e) {
    logLine("panic recovered on " + req.method + " " + req.path + ": " + e.what());
    writeResult(res, sysErr());
    // Set after writeResult, so 500 stands whatever status that call leaves.
    res.status = 500;
  } catch (...) {
    logLine("panic recovered on " + req.method + " " + req.path + ": unknown exception");
    writeResult(res, sysErr());
    res.status = 500;
  }
}

}  // namespace vemo
