/*
 * Dispatches requests to handlers by exact path. Mux::serve first redirects a path that is not in
 * clean form, then looks up the route, checks its method and runs the handler, turning database
 * errors and refusals into JSON answers. The route's access level is not checked here. Handlers
 * can read their parameters from query and form body through formParam.
 */
#include "frame/router.hpp"

#include "platform/log.hpp"
#include "platform/sql.hpp"

namespace vemo {

namespace {

void notFound(Response& res) {
  res.status = 404;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

// The target holds only the path, so the query is appended again to survive the redirect. Only GET
// and HEAD get the HTML body.
void redirect(const Request& req, Response& res, const std::string& to) {
  std::string location = to;
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  res.status = 301;
  res.setHeader("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    std::string escaped;
    // The header carries the location as it is; the copy in the href attribute is escaped, because
    // the client's own query text could otherwise close the attribute.
    for (char c : location) {
      switch (c) {
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '&':
          escaped += "&amp;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped += c;
      }
    }
    res.body = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

std::string_view methodName(Method m) {
  return m == Method::Get ? "GET" : "POST";
}

// The index holds pointers into routes_ and views of the path texts, so it is filled after the
// move, and routes_ must not change afterwards. For a duplicate path, emplace keeps the first
// route.
Mux::Mux(std::vector<Route> routes) : routes_(std::move(routes)) {
  for (const Route& r : routes_) byPath_.emplace(r.path, &r);
}

const Route* Mux::find(std::string_view path) const {
  auto it = byPath_.find(path);
  return it == byPath_.end() ? nullptr : it->second;
}

bool Mux::methodGuardFail(const Request& req) const {
  const Route* route = find(req.path);
  return route && methodName(route->method) != req.method;
}

void Mux::serve(Request& req, Response& res) const {
  if (req.method != "CONNECT") {
    std::string clean = cleanPath(req.path);
    if (clean != req.path) return redirect(req, res, clean);
  }
  const Route* route = find(req.path);
  if (!route) return notFound(res);
  // The comparison is exact, so a HEAD request to a GET route is refused too.
  if (methodName(route->method) != req.method) return writeSysErr(res);
  // Other exception types pass through to the caller. Both answers replace the status and body the
  // handler may already have set.
  try {
    route->handler(req, res);
  } catch (const DbError& e) {
    // The answer only says the system is busy; the cause is for the operator.
    logLine("database error on " + req.method + " " + req.path + ": " + e.what());
    writeSysErr(res);
  } catch (const Refusal& r) {
    writeResult(res, r.code, r.msg);
  }
}

// Only the first query entry of the name is considered: for "a=&a=1" the loop stops at the empty
// one, then a form value of "a" is taken if present, else the empty text.
std::string formParam(const Request& req, std::string_view name) {
  auto query = parseUrlEncoded(req.rawQuery);
  for (const auto& [k, v] : query) {
    if (k == name) {
      if (!v.empty()) return v;
      break;
    }
  }
  // Form bodies count only for the methods that carry one, and come before the query values.
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    std::string_view type = req.header("Content-Type");
    // Cuts off parameters, so "application/x-www-form-urlencoded; charset=utf-8" matches as well.
    if (type.substr(0, type.find(';')) == "application/x-www-form-urlencoded") {
      for (const auto& [k, v] : parseUrlEncoded(req.body)) {
        if (k == name) return v;
      }
    }
  }
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace vemo
