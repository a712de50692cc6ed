#include "ipblack.hpp"

namespace vemo {

void registerIpBlackRoutes(Mux&) {}

bool ipFilterExamines(std::string_view path) {
  return path.starts_with("/vemo/web/") && !path.starts_with("/vemo/web/config/");
}

// The blacklist rules are not stored yet: every caller passes.
bool ipBlockMiddleware(Request&, Response&) {
  return false;
}

void refreshBlacklistCache() {}

}  // namespace vemo
