#pragma once

#include <string_view>

#include "platform/http.hpp"
#include "router.hpp"

namespace vemo {

void registerIpBlackRoutes(Mux& mux);

// Only member paths outside the member configuration reads are examined by the IP filter.
bool ipFilterExamines(std::string_view path);

// The IP filter stage; returns true when it answered (a blocked caller).
bool ipBlockMiddleware(Request& req, Response& res);

// Start-up: retire expired rules and rewrite the Redis lookup keys. Failures never stop the start.
void refreshBlacklistCache();

}  // namespace vemo
