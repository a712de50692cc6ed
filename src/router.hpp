#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "response.hpp"

namespace vemo {

// Exact-path multiplexer: a non-canonical path is redirected (301) to its clean form, an unknown one
// gets the plain-text 404.
class Mux {
 public:
  void handle(const std::string& path, Handler handler);
  void serve(Request& req, Response& res) const;
  size_t size() const { return routes_.size(); }

 private:
  std::unordered_map<std::string, Handler> routes_;
};

// Path -> the one method registered for it; filled while routes are registered at start, read after.
const std::unordered_map<std::string, std::string>& routeMethods();

// Register a route that accepts only POST (or only GET). Another method answers code 8000 without
// running the handler. Database failures and `Refusal`s thrown by the handler are answered here.
void post(Mux& mux, const std::string& path, Handler handler);
void get(Mux& mux, const std::string& path, Handler handler);

// True when the path is registered and the request's method is not the registered one.
bool methodGuardFail(const Request& req);

// First non-empty query value of `name`, else the first value in the URL-encoded form (body and query).
std::string formParam(const Request& req, std::string_view name);

}  // namespace vemo
