/*
 * Answers an empty 404 when the client address of an examined request has a blocking key in Redis;
 * if that lookup fails, ipbBlocked returns false and the request passes.
 */
#include "blacklist/filter.hpp"

#include <cstdio>
#include <string>

#include "blacklist/lookup_keys.hpp"
#include "frame/client_address.hpp"
#include "platform/log.hpp"

namespace vemo {

namespace {

// Control characters of a client's path would forge log lines.
std::string loggable(std::string_view text) {
  std::string out;
  // Unsigned, so UTF-8 bytes from 0x80 up don't count as negative and get escaped.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      // Fits '%', two hex digits and the terminator: newline becomes %0A.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

bool ipFilterExamines(std::string_view path) {
  return path.starts_with("/vemo/web/") && !path.starts_with("/vemo/web/config/");
}

Counter& ipbBlockedRequests() {
  static Counter blocked;
  return blocked;
}

bool ipBlockMiddleware(Request& req, Response& res) {
  // Tested first, so exempt requests cost no Redis lookup.
  if (req.method == "OPTIONS" || !ipFilterExamines(req.path)) return false;
  std::string ip = clientIPOf(req);
  if (!ipbBlocked(ip)) return false;
  ipbBlockedRequests().add();
  logLine("IP封禁拦截(404) uri=" + loggable(req.path) + " ip=" + loggable(ip));
  res.status = 404;
  res.body.clear();
  return true;
}

}  // namespace vemo
