/*
 * Checks the HTTP helpers that work on text alone: path cleaning, percent-decoding, form pairs,
 * headers, cookies and the lookup of one parameter. Requests and responses are filled in directly,
 * so no server or socket takes part. The later tests build on the earlier ones, since a form
 * parameter depends on the content type header, the query and the body together.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/router.hpp"

namespace vemo {
namespace {

TEST(HttpPath, CleanPath) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Repeated slashes fold into one, "." vanishes and ".." removes the segment before it but never
  // climbs above the root, so "/../a" gives "/a". A closing slash is kept, yet a final dot segment
  // leaves none: "/vemo/./web/." gives "/vemo/web". Names that merely start with dots, such as
  // "...b", are ordinary segments.
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/vemo/web/member/login", "/vemo/web/member/login"},
      {"/vemo//web///member", "/vemo/web/member"},
      {"/vemo/./web/.", "/vemo/web"},
      {"/vemo/admin/../web", "/vemo/web"},
      {"/vemo/admin/..", "/vemo"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"/vemo/web/", "/vemo/web/"},
      {"/vemo/web//", "/vemo/web/"},
      {"/vemo/x/../web/", "/vemo/web/"},
      {"/./", "/"},
      {"/..", "/"},
      {"vemo/web", "/vemo/web"},
      {"/a/...b/..c", "/a/...b/..c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  }
}

TEST(HttpForms, PercentDecode) {
  struct Case {
    std::string in;
    bool plusAsSpace;
    std::optional<std::string> want;
  };
  // A plus sign turns into a blank only when the flag is set, and "%2B" still gives a plus because
  // decoded characters are not looked at again. A cut or non-hex escape fails the whole text
  // instead of being kept as it stands.
  const std::vector<Case> cases = {
      {"abc", true, "abc"},
      {"a%20b", false, "a b"},
      {"%E4%BD%A0", true, "你"},
      {"%e4%bd%a0", true, "你"},
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%2B", true, "+"},
      {"%00", true, std::string(1, '\0')},
      {"", true, ""},
      {"%", true, std::nullopt},
      {"%4", true, std::nullopt},
      {"a%4", true, std::nullopt},
      {"%G1", true, std::nullopt},
      {"%1G", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecode(c.in, c.plusAsSpace), c.want) << c.in;
  }
}

TEST(HttpForms, ParseUrlEncoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string in;
    Pairs want;
  };
  // Pairs keep their order and duplicates. A piece holding a semicolon is dropped whole, so
  // "a=1;b=2&c=3" leaves only c, and a bad escape in a name or value costs just that pair. The
  // first "=" splits, so "k=v=w" has the value "v=w", while empty pieces between "&" signs give
  // nothing.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"a=%E4%BD%A0+x&c=&d", {{"a", "你 x"}, {"c", ""}, {"d", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},
      {"%zz=1&ok=2", {{"ok", "2"}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"=v", {{"", "v"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUrlEncoded(c.in), c.want) << c.in;
  }
}

TEST(HttpRequest, HeaderNamesIgnoreCase) {
  Request req;
  // The token header appears twice in different case, so the lookups below also show that the
  // first match wins.
  req.headers = {{"Content-Type", "application/json"}, {"TOKEN", "abc"}, {"token", "second"}};
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"content-type", "application/json"},
      {"CONTENT-TYPE", "application/json"},
      {"token", "abc"},
      {"Token", "abc"},
      {"Origin", ""},
      {"Content-Typ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(req.header(c.name), c.want) << c.name;
  }
}

TEST(HttpRequest, Cookie) {
  struct Case {
    std::vector<std::string> cookieHeaders;
    std::string name;
    std::string want;
  };
  // Cookie names must match in full and in case, unlike header names. Blanks around a pair and
  // quotes around a value are removed, the first match wins, and a later Cookie header is searched
  // when an earlier one lacks the name.
  const std::vector<Case> cases = {
      {{"token=abc"}, "token", "abc"},
      {{"a=1; token=abc; b=2"}, "token", "abc"},
      {{"  a=1 ;  token=abc  "}, "token", "abc"},
      {{"token=\"quoted\""}, "token", "quoted"},
      {{"token=first; token=second"}, "token", "first"},
      {{"a=1", "token=later"}, "token", "later"},
      {{"mytoken=x; tokens=y"}, "token", ""},
      {{"token"}, "token", ""},
      {{"token="}, "token", ""},
      {{"TOKEN=x"}, "token", ""},
      {{}, "token", ""},
  };
  for (const auto& c : cases) {
    Request req;
    for (const auto& h : c.cookieHeaders) req.headers.emplace_back("cookie", h);
    EXPECT_EQ(req.cookie(c.name), c.want) << (c.cookieHeaders.empty() ? "" : c.cookieHeaders[0]);
  }
}

TEST(HttpResponse, SetHeaderReplacesAddHeaderAppends) {
  Response res;
  res.setHeader("Content-Type", "text/plain");
  res.setHeader("content-type", "application/json");
  res.addHeader("Set-Cookie", "a=1");
  res.addHeader("Set-Cookie", "b=2");
  EXPECT_EQ(res.header("CONTENT-TYPE"), "application/json");
  // The entries are counted in the list itself, since a lookup by name would not show a leftover
  // duplicate.
  size_t types = 0, cookies = 0;
  for (const auto& [k, v] : res.headers) {
    if (equalsIgnoreCase(k, "content-type")) ++types;
    if (k == "Set-Cookie") ++cookies;
  }
  EXPECT_EQ(types, 1u);
  EXPECT_EQ(cookies, 2u);
}

TEST(HttpForms, FormParam) {
  struct Case {
    std::string name;
    std::string method;
    std::string contentType;
    std::string query;
    std::string body;
    std::string want;
  };
  const std::string kForm = "application/x-www-form-urlencoded";
  // An empty query value counts as missing and lets the form answer. Only the first query value is
  // considered, so "k=&k=second" on a GET gives an empty result, not "second". The body counts
  // only for a POST whose content type is a form, with or without a charset.
  const std::vector<Case> cases = {
      {"query wins over form", "POST", kForm, "k=q", "k=f", "q"},
      {"empty query value falls to form", "POST", kForm, "k=", "k=f", "f"},
      {"form only", "POST", kForm + "; charset=utf-8", "", "x=1&k=f%20g", "f g"},
      {"neither", "POST", kForm, "a=1", "b=2", ""},
      {"json body is not a form", "POST", "application/json", "", "k=f", ""},
      {"GET body is not read", "GET", kForm, "", "k=f", ""},
      {"empty query value without form", "GET", "", "k=&k=second", "", ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.rawQuery = c.query;
    req.body = c.body;
    // An empty content type means that the header is left out, not sent empty.
    if (!c.contentType.empty()) req.headers.emplace_back("Content-Type", c.contentType);
    EXPECT_EQ(formParam(req, "k"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vemo
