#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/response.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"

namespace vemo {

enum class Method { Get, Post };

// Who may call a route: anyone, any session, a live administrator, or a live administrator of type 1
// (the full back office: accounts, settings, site content, mass deletion).
enum class Access { Public, Member, Admin, FullAdmin };

// One row of the route table. Every field is required, so a route without an access level does not
// build.
struct Route {
  Route(std::string_view path, Method method, Access access, Handler handler)
      : path(path), method(method), access(access), handler(std::move(handler)) {}
  std::string_view path;
  Method method;
  Access access;
  Handler handler;
};

std::string_view methodName(Method m);

// Exact-path multiplexer over the route table: a non-canonical path is redirected (301) to its clean
// form, an unknown one gets the plain-text 404. A route accepts only its own method; another one answers
// code 8000 without running the handler. Database failures and `Refusal`s thrown by a handler are
// answered here. Read-only once built.
class Mux {
 public:
  explicit Mux(std::vector<Route> routes);
  void serve(Request& req, Response& res) const;
  // The route registered for exactly this path, if any.
  const Route* find(std::string_view path) const;
  // True when the path is registered and the request's method is not the registered one.
  bool methodGuardFail(const Request& req) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  std::unordered_map<std::string_view, const Route*> byPath_;
};

// First non-empty query value of `name`, else the first value in the URL-encoded form (body and query).
std::string formParam(const Request& req, std::string_view name);

}  // namespace vemo
