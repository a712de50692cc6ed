/*
 * Sends each request to the handler registered under its exact path and turns database failures
 * and refusals into answers. post and get go through route, which records the method in one
 * process-wide table and stores a wrapper in the Mux; serve later finds that wrapper, which checks
 * the method before running the handler. A path added through Mux::handle alone gets neither the
 * check nor a table entry. Neither map is locked, so registration must be over before requests are
 * served from several threads.
 */
#include "router.hpp"

#include "platform/sql.hpp"

namespace vemo {

namespace {

std::unordered_map<std::string, std::string>& methodTable() {
  static std::unordered_map<std::string, std::string> table;
  return table;
}

void notFound(Response& res) {
  res.status = 404;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

void redirect(const Request& req, Response& res, const std::string& to) {
  std::string location = to;
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  res.status = 301;
  res.setHeader("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    std::string escaped;
    // One pass over the unescaped text, so the ampersand that starts an inserted entity is not
    // itself escaped again.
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

void route(Mux& mux, const std::string& path, const char* method, Handler handler) {
  methodTable()[path] = method;
  // The method is kept as a bare pointer and must outlive the Mux; post and get pass string
  // literals. Exceptions other than the two caught here pass on to the caller of serve.
  mux.handle(path, [method, handler = std::move(handler)](Request& req, Response& res) {
    if (req.method != method) return writeSysErr(res);
    try {
      handler(req, res);
    } catch (const DbError&) {
      writeSysErr(res);
    } catch (const Refusal& r) {
      writeResult(res, r.code, r.msg);
    }
  });
}

}  // namespace

void Mux::handle(const std::string& path, Handler handler) {
  routes_[path] = std::move(handler);
}

void Mux::serve(Request& req, Response& res) const {
  // A CONNECT request skips the clean-path redirect, so its path is looked up just as it was sent.
  if (req.method != "CONNECT") {
    std::string clean = cleanPath(req.path);
    if (clean != req.path) return redirect(req, res, clean);
  }
  auto it = routes_.find(req.path);
  if (it == routes_.end()) return notFound(res);
  it->second(req, res);
}

const std::unordered_map<std::string, std::string>& routeMethods() {
  return methodTable();
}

void post(Mux& mux, const std::string& path, Handler handler) {
  route(mux, path, "POST", std::move(handler));
}

void get(Mux& mux, const std::string& path, Handler handler) {
  route(mux, path, "GET", std::move(handler));
}

bool methodGuardFail(const Request& req) {
  const auto& table = routeMethods();
  auto it = table.find(req.path);
  return it != table.end() && it->second != req.method;
}

std::string formParam(const Request& req, std::string_view name) {
  // Only the first query pair of this name can win here: for a=&a=2 the search moves on to the
  // body, and without a match there the result is empty.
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
    // Parameters after the semicolon are cut off, so a type with a charset still matches; the
    // comparison is case-sensitive.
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
