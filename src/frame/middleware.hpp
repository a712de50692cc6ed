#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

namespace vemo {

// Splits the CORS origin list at commas; leading blanks of each item are dropped, trailing ones kept.
std::vector<std::string> splitComma(std::string_view text);

// Sets the CORS headers; answers an OPTIONS request with 204 and returns true when it did.
bool corsMiddleware(const std::string& origins, const Request& req, Response& res);

// Runs `next`; an exception escaping it is logged and answered with HTTP 500, code 8000.
void recoverMiddleware(Request& req, Response& res, const std::function<void()>& next);

}  // namespace vemo
