/*
 * Checks the HTTP layer piece by piece: CORS answers, the access level of a path, the identity
 * attached to a request, method checks and redirects in the mux, and the turning of exceptions
 * into replies. The tests call the functions directly on Request and Response objects, with no
 * socket involved. The access tests use the real route table, while the routing and recovery tests
 * use a small fixture whose handlers succeed or throw in different ways and count their runs. That
 * counter tells a request refused before its handler from one that failed inside it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/pipeline.hpp"
#include "app/route_table.hpp"
#include "frame/middleware.hpp"
#include "frame/response.hpp"
#include "frame/router.hpp"
#include "frame/session.hpp"
#include "platform/sql.hpp"

namespace vemo {
namespace {

// The newline sits in a second, ordinary literal because a raw string would keep \n as two
// characters. The same body is expected for a wrong method, a DbError and a recovered exception;
// only the HTTP status differs between them.
const std::string kSysErrBody = R"({"code":8000,"msg":"系统繁忙，请稍后重试"})"
                                "\n";

// Target is copied from req.path, not from the parameter, which has been moved from by then.
// Headers, rawQuery and auth keep their defaults, so a test adds just what it is about.
Request makeRequest(std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  return req;
}

// Blanks, tabs and line ends are dropped in front of an item but kept behind it: " \t\r\na , b ,c
// " gives "a ", "b " and "c ". Empty items are kept, so n commas always give n + 1 items and empty
// input gives one empty item.
TEST(Cors, SplitComma) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {" \t\r\na , b ,c ", {"a ", "b ", "c "}},
      {"a,,b", {"a", "", "b"}},
      {",", {"", ""}},
      {"a,", {"a", ""}},
      {"  ", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitComma(c.in), c.want) << "'" << c.in << "'";
  }
}

// Covers the choice of Access-Control-Allow-Origin. A setting of exactly "*" is answered with "*"
// and no Vary; otherwise the request's Origin must equal one list item byte for byte, and it is
// then echoed with Vary: Origin, since the answer depends on that header.
TEST(Cors, Middleware) {
  struct Case {
    std::string name;
    std::string origins;
    std::string method;
    std::optional<std::string> origin;  // the request's Origin header
    std::string wantAllowOrigin;        // empty: not set
    std::string wantVary;
  };
  const std::vector<Case> cases = {
      {"star without Origin", "*", "POST", std::nullopt, "*", ""},
      {"star with Origin", "*", "POST", "https://a.example", "*", ""},
      {"list match", "https://a.example,https://b.example", "POST", "https://b.example", "https://b.example",
       "Origin"},
      {"blank after comma is dropped", "https://a.example, https://b.example", "POST", "https://b.example",
       "https://b.example", "Origin"},
      {"blank before comma never matches", "https://a.example ,https://b.example", "POST",
       "https://a.example", "", ""},
      {"case matters", "https://a.example", "POST", "https://A.example", "", ""},
      {"no match", "https://a.example", "POST", "https://c.example", "", ""},
      {"list without Origin", "https://a.example", "POST", std::nullopt, "", ""},
      {"empty Origin", "https://a.example,", "POST", "", "", ""},
      {"star inside a list is literal", "https://a.example,*", "POST", "https://c.example", "", ""},
      {"pre-flight", "https://a.example", "OPTIONS", "https://a.example", "https://a.example", "Origin"},
      {"pre-flight with star", "*", "OPTIONS", std::nullopt, "*", ""},
  };
  for (const auto& c : cases) {
    Request req = makeRequest(c.method, "/vemo/web/member/info");
    // Without a value no header is added at all, which keeps "no Origin" apart from "Origin
    // present but empty".
    if (c.origin) req.headers.emplace_back("Origin", *c.origin);
    Response res;
    // True means the middleware has answered the request itself, which is expected for OPTIONS
    // alone. Any other method must come back false with status 200 and an empty body, ready for
    // the handler.
    bool answered = corsMiddleware(c.origins, req, res);
    bool preflight = c.method == "OPTIONS";
    EXPECT_EQ(answered, preflight) << c.name;
    EXPECT_EQ(res.status, preflight ? 204 : 200) << c.name;
    EXPECT_TRUE(res.body.empty()) << c.name;
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), c.wantAllowOrigin) << c.name;
    EXPECT_EQ(res.header("Vary"), c.wantVary) << c.name;
    // These three headers are expected in every case, including the ones where the origin does not
    // match. A refused origin therefore shows only in the missing Access-Control-Allow-Origin.
    EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS") << c.name;
    EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type,Authorization,Token") << c.name;
    EXPECT_EQ(res.header("Access-Control-Allow-Credentials"), "true") << c.name;
  }
}

// Every route's level comes from the route table; paths outside it follow the static-file and
// public-family rule, and otherwise need a session (an administrator's under /vemo/admin/).
TEST(AccessLevels, TableAndUnlistedPaths) {
  // The mux is built from the application's own table, so a changed level or a newly listed path
  // there has to be matched by the cases here.
  const Mux mux(routeTable());
  struct Case {
    std::string path;
    Access want;
  };
  // Many paths are near misses that pin down the rule. "/filesx" lacks the slash of the "/files/"
  // family, ".HTML" and ".jpeg" are not among the accepted endings, and "/vemo/admin" without its
  // slash is not under the administrator prefix. An accepted ending wins over that prefix, as
  // "/vemo/admin/page.html" shows. Listed paths match exactly: "/vemo/admin/user/login" is Public,
  // but with a trailing slash it falls back to Admin.
  const std::vector<Case> cases = {
      // outside the table: static files and public families
      {"/admin/index", Access::Public},
      {"/site/x", Access::Public},
      {"/files/2024/a.pdf", Access::Public},
      {"/filesx", Access::Member},
      {"/vemo/admin/page.html", Access::Public},
      {"/x.css", Access::Public},
      {"/x.js", Access::Public},
      {"/x.png", Access::Public},
      {"/x.jpg", Access::Public},
      {"/favicon.ico", Access::Public},
      {"/x.jpeg", Access::Member},
      {"/x.HTML", Access::Member},
      {"/vemo/web/member/loginByCode", Access::Public},
      {"/vemo/web/config/language", Access::Member},
      {"/vemo/admin/user/login/", Access::Admin},
      {"/vemo/config/service/info/x", Access::Member},
      {"/vemo/config/menu/x", Access::Member},
      {"/vemo/admin", Access::Member},
      {"/vemo/admin/", Access::Admin},
      // listed routes
      {"/vemo/admin/user/login", Access::Public},
      {"/vemo/web/config/orderWords", Access::Public},
      {"/vemo/config/service/info", Access::Public},
      {"/vemo/config/channel/check", Access::Public},
      {"/vemo/config/spread/appPath", Access::Public},
      {"/vemo/admin/config/language/list", Access::Public},
      {"/vemo/admin/config/language/detail", Access::Public},
      {"/vemo/admin/config/language/getDefault", Access::Public},
      {"/vemo/web/member/login", Access::Public},
      {"/vemo/web/member/login/phoneCode", Access::Public},
      {"/vemo/web/member/register/phoneCode", Access::Public},
      {"/vemo/web/email/sendResetCode", Access::Public},
      {"/vemo/web/email/verifyResetCode", Access::Public},
      {"/vemo/web/email/resetPassword", Access::Public},
      {"/vemo/web/config/language/list", Access::Public},
      {"/vemo/web/email/bind", Access::Member},
      {"/vemo/web/member/info", Access::Member},
      {"/vemo/web/order/add", Access::Member},
      {"/vemo/config/spread/info", Access::Member},
      {"/vemo/config/loan/info", Access::Member},
      {"/vemo/admin/user/loginLog", Access::Admin},
      {"/vemo/admin/order/list", Access::Admin},
      {"/vemo/config/menu", Access::Admin},
      {"/vemo/config/channel/list", Access::Admin},
      {"/vemo/config/channel/add", Access::Admin},
      {"/vemo/config/channel/update", Access::Admin},
      {"/vemo/config/channel/delete", Access::Admin},
      {"/vemo/admin/config/words/list", Access::Admin},
      {"/vemo/admin/config/global/info", Access::Admin},
      {"/vemo/admin/config/language/add", Access::FullAdmin},
      {"/vemo/admin/config/global/update", Access::FullAdmin},
      {"/vemo/config/spread/update", Access::FullAdmin},
      {"/vemo/admin/member/clearAllData", Access::FullAdmin},
      {"/vemo/admin/user/add", Access::FullAdmin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accessFor(mux, c.path), c.want) << c.path;
  }
}

TEST(AccessLevels, EveryRouteListedOnce) {
  std::vector<Route> routes = routeTable();
  // The count is fixed on purpose: adding or removing a route fails here until the number is
  // changed too, so a route cannot vanish unnoticed.
  EXPECT_EQ(routes.size(), 129u);
  // The set holds views, not copies, so the path texts must outlive it.
  std::set<std::string_view> paths;
  for (const Route& r : routes) {
    // insert() reports false in second when an equal path is already present. Paths alone are
    // compared, so one path listed with two methods would fail as well.
    EXPECT_TRUE(paths.insert(r.path).second) << "listed twice: " << r.path;
    EXPECT_TRUE(static_cast<bool>(r.handler)) << r.path;
  }
}

TEST(AuthIdentity, AttrStr) {
  Request req = makeRequest("POST", "/vemo/web/member/info");
  // Before auth is set there is no identity: authOf gives a null pointer and attrStr an empty text
  // instead of failing.
  EXPECT_EQ(authOf(req), nullptr);
  EXPECT_EQ(attrStr(req, "id"), "");
  req.auth = authInfo{"13800000000", "1", "tok"};
  struct Case {
    std::string name, want;
  };
  // The names are case-sensitive. "ID" gives the same empty text as a request without identity, so
  // a misspelt name cannot be told from a missing login.
  const std::vector<Case> cases = {
      {"id", "13800000000"}, {"type", "1"}, {"token", "tok"}, {"ID", ""}, {"", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(attrStr(req, c.name), c.want) << c.name;
  }
}

TEST(AuthIdentity, RequestTokenHeaderWinsOverCookie) {
  struct Case {
    std::optional<std::string> header, cookie;
    std::string want;
  };
  // An empty Token header counts as absent and lets the cookie decide, as the third case shows.
  // There the cookie is also found behind another one: "a=1; token=c" gives "c".
  const std::vector<Case> cases = {{"h", "token=c", "h"},
                                   {std::nullopt, "token=c", "c"},
                                   {"", "a=1; token=c", "c"},
                                   {std::nullopt, std::nullopt, ""}};
  for (const auto& c : cases) {
    Request req = makeRequest("POST", "/vemo/web/member/info");
    if (c.header) req.headers.emplace_back("Token", *c.header);
    if (c.cookie) req.headers.emplace_back("Cookie", *c.cookie);
    EXPECT_EQ(requestToken(req), c.want);
  }
}

Route testRoute(std::string_view path, Method method, Handler handler) {
  return Route(path, method, Access::Public, std::move(handler));
}

// The handlers capture this to reach the counter, so a Routes object must stay where it was built;
// a copy's handlers would still count in the original. Each handler counts before it writes or
// throws, so a failed run is counted too.
struct Routes {
  int runs = 0;
  Mux mux{{
      testRoute("/frameunit/ok", Method::Post,
                [this](Request&, Response& res) {
                  ++runs;
                  writeResult(res, 0, "SUCCESS");
                }),
      testRoute("/frameunit/get", Method::Get,
                [this](Request&, Response& res) {
                  ++runs;
                  writeData(res, 0, "SUCCESS", "{}");
                }),
      testRoute("/frameunit/db", Method::Post,
                [this](Request&, Response& res) {
                  ++runs;
                  // The header is added before the throw, so the error handling starts from a
                  // response that is already partly filled in.
                  res.addHeader("X-Partial", "1");
                  throw DbError("connection lost");
                }),
      testRoute("/frameunit/refuse", Method::Post,
                [this](Request&, Response&) {
                  ++runs;
                  throw Refusal{7000, "x<y"};
                }),
      testRoute("/frameunit/boom", Method::Post,
                [this](Request&, Response&) {
                  ++runs;
                  // Recovery looks for this text in the body to make sure that internal messages
                  // do not reach the client.
                  throw std::runtime_error("unexpected state");
                }),
      testRoute("/frameunit/int", Method::Post,
                [this](Request&, Response&) {
                  ++runs;
                  // An int is not derived from std::exception, so a handler catching only that
                  // type would let it through.
                  throw 42;
                }),
  }};
};

TEST(Routing, MethodGuardFail) {
  Routes routes;
  struct Case {
    std::string method, path;
    bool want;
  };
  // True means the path is registered but for another method. Method names are compared exactly,
  // so "post" fails for a POST route and HEAD is not accepted in place of GET. An unknown path
  // gives false, because there is no method to hold against it; "/frameunit/ok/" counts as unknown
  // too.
  const std::vector<Case> cases = {
      {"POST", "/frameunit/ok", false}, {"GET", "/frameunit/ok", true},
      {"post", "/frameunit/ok", true},  {"OPTIONS", "/frameunit/ok", true},
      {"GET", "/frameunit/get", false}, {"HEAD", "/frameunit/get", true},
      {"POST", "/frameunit/get", true}, {"GET", "/frameunit/unknown", false},
      {"GET", "/frameunit/ok/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes.mux.methodGuardFail(makeRequest(c.method, c.path)), c.want) << c.method << " " << c.path;
  }
}

TEST(Routing, RouteWrapper) {
  struct Case {
    std::string method, path;
    int wantRuns;
    std::string wantBody;
  };
  // Failures are told by the code in the body while the HTTP status stays 200. A wrong method
  // never reaches the handler (0 runs); DbError and Refusal come out of it (1 run). DbError gives
  // the general system error, without "connection lost", while a Refusal passes on its own code
  // and message.
  const std::vector<Case> cases = {
      {"POST", "/frameunit/ok", 1, "{\"code\":0,\"msg\":\"SUCCESS\"}\n"},
      {"GET", "/frameunit/ok", 0, kSysErrBody},
      {"HEAD", "/frameunit/get", 0, kSysErrBody},
      {"POST", "/frameunit/get", 0, kSysErrBody},
      {"GET", "/frameunit/get", 1, "{\"code\":0,\"msg\":\"SUCCESS\",\"data\":{}}\n"},
      {"POST", "/frameunit/db", 1, kSysErrBody},
      {"POST", "/frameunit/refuse", 1, "{\"code\":7000,\"msg\":\"x\\u003cy\"}\n"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so that runs starts at 0.
    Routes routes;
    Request req = makeRequest(c.method, c.path);
    Response res;
    routes.mux.serve(req, res);
    EXPECT_EQ(routes.runs, c.wantRuns) << c.method << " " << c.path;
    EXPECT_EQ(res.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.wantBody) << c.method << " " << c.path;
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8") << c.method << " " << c.path;
  }
}

TEST(Routing, MuxRedirectsAndNotFound) {
  Routes routes;
  struct Case {
    std::string method, path, query;
    int status;
    std::string location;
    std::string body;
  };
  // A path that is not in its shortest form is redirected, not served: "/frameunit/x/../ok" with
  // query "a=1" leads to "/frameunit/ok?a=1". The GET redirect carries a small HTML body, the POST
  // ones an empty one. A trailing slash is not cleaned away; it makes another path, which ends in
  // 404.
  const std::vector<Case> cases = {
      {"POST", "/frameunit//ok", "", 301, "/frameunit/ok", ""},
      {"POST", "/frameunit/x/../ok", "a=1", 301, "/frameunit/ok?a=1", ""},
      {"GET", "/frameunit/./get", "", 301, "/frameunit/get",
       "<a href=\"/frameunit/get\">Moved Permanently</a>.\n\n"},
      {"POST", "/frameunit/ok/", "", 404, "", "404 page not found\n"},
      {"POST", "/frameunit/nothing", "", 404, "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Request req = makeRequest(c.method, c.path);
    req.rawQuery = c.query;
    Response res;
    routes.mux.serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.header("Location"), c.location) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
  // One fixture serves all cases, so 0 shows that neither a redirect nor a 404 has run a handler.
  EXPECT_EQ(routes.runs, 0);
}

TEST(Recovery, ExceptionsBecomeHttp500WithCode8000) {
  Routes routes;
  struct Case {
    std::string path;
    int wantStatus;
    std::string wantBody;
  };
  // The status shows which layer caught the exception. DbError is turned into a reply inside
  // serve() and keeps 200, while the runtime_error and the int leave serve() and become 500 in
  // recoverMiddleware. The body is the same either way.
  const std::vector<Case> cases = {
      {"/frameunit/boom", 500, kSysErrBody},
      {"/frameunit/int", 500, kSysErrBody},
      {"/frameunit/db", 200, kSysErrBody},
      {"/frameunit/ok", 200, "{\"code\":0,\"msg\":\"SUCCESS\"}\n"},
  };
  for (const auto& c : cases) {
    Request req = makeRequest("POST", c.path);
    Response res;
    EXPECT_NO_THROW(recoverMiddleware(req, res, [&] { routes.mux.serve(req, res); })) << c.path;
    EXPECT_EQ(res.status, c.wantStatus) << c.path;
    EXPECT_EQ(res.body, c.wantBody) << c.path;
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8") << c.path;
    EXPECT_EQ(res.body.find("unexpected state"), std::string::npos) << c.path;
  }
  // Each of the four requests ran its handler once; recovery does not repeat a request.
  EXPECT_EQ(routes.runs, 4);
}

}  // namespace
}  // namespace vemo
