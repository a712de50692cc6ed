#pragma once

// The IP filter stage of the request pipeline: member requests from a blocked address get a bare 404.

#include <string_view>

#include "platform/http.hpp"
#include "platform/metrics.hpp"

namespace vemo {

// Only member paths outside the member configuration reads are examined by the IP filter.
bool ipFilterExamines(std::string_view path);

// The IP filter stage; returns true when it answered (a blocked caller).
bool ipBlockMiddleware(Request& req, Response& res);

// Member requests the IP filter refused, for the metrics.
Counter& ipbBlockedRequests();

}  // namespace vemo
