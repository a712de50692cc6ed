/*
 * Checks the nginx deny file built from IP rules and the commands tried to reload nginx. Rules go
 * in as rows together with the current time, and the whole text or the place of its lines is
 * compared, so neither a file nor a running nginx is needed. The cases fix which rule forms give a
 * deny line, which give only a test of the forwarded header, and which give nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "domain/ip_deny_text.hpp"

namespace vemo {
namespace {

// Builds a row with status 1; without an expiry time the rule does not run out.
IpBlacklistRow rule(std::optional<std::string> ip, std::optional<std::string> expireTime = std::nullopt) {
  IpBlacklistRow r;
  r.ip = std::move(ip);
  r.status = 1;
  r.expireTime = std::move(expireTime);
  return r;
}

// This header is seven lines long, a number the line count in the expiry test relies on. Its
// include line carries the folder passed to ipbNginxText, so the text fits only calls with
// "/srv/vemo/files/".
const std::string kHeader =
    "# ===== IP 封禁配置（由后台自动生成，请勿手改） =====\n"
    "# 用法：在用户前端 Nginx 的 location / 与 location /static/ 内各加一行：\n"
    "#   include /srv/vemo/files/ip_blacklist.conf;\n"
    "# 注意：不要加在 /admin 相关 location 内，否则会连管理后台一起封禁。\n"
    "# 被封 IP 命中 deny 返回 403，error_page 将其伪装成 404（站点不存在），无任何封禁提示。\n"
    "error_page 403 =404 /ip_blacklist_404;\n"
    "if ($uri = /ip_blacklist_404) { return 404; }\n";

TEST(IpDenyTextTest, NginxTextWithoutRulesIsTheHeader) {
  EXPECT_EQ(ipbNginxText("/srv/vemo/files/", {}, 0), kHeader);
}

TEST(IpDenyTextTest, NginxLinesByRuleForm) {
  struct Case {
    std::optional<std::string> ip;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4",
       "deny 1.2.3.4;\n"
       "if ($http_x_forwarded_for ~* \"(^|, )1\\.2\\.3\\.4($|,)\") { return 404; }\n"},
      {"  1.2.3.4\t",
       "deny 1.2.3.4;\n"
       "if ($http_x_forwarded_for ~* \"(^|, )1\\.2\\.3\\.4($|,)\") { return 404; }\n"},
      {"1.2.3.*",
       "deny 1.2.3.0/24;\n"
       "if ($http_x_forwarded_for ~* \"(^|, )1\\.2\\.3\\.\") { return 404; }\n"},
      {"10.20.*",
       "deny 10.20.0.0/16;\n"
       "if ($http_x_forwarded_for ~* \"(^|, )10\\.20\\.\") { return 404; }\n"},
      {"7.*", "if ($http_x_forwarded_for ~* \"(^|, )7\\.\") { return 404; }\n"},
      // Prefixes nginx could not read as a network get no deny line; the header test matches nobody.
      {"1.*.*", "if ($http_x_forwarded_for ~* \"(^|, )1\\.\\.\") { return 404; }\n"},
      {"1.2.300.*", "if ($http_x_forwarded_for ~* \"(^|, )1\\.2\\.300\\.\") { return 404; }\n"},
      {"1.2.3", "if ($http_x_forwarded_for ~* \"(^|, )1\\.2\\.3($|,)\") { return 404; }\n"},
      {"2001:db8::1",
       "deny 2001:db8::1;\n"
       "deny 2001:db8:0:0::/64;\n"
       "if ($http_x_forwarded_for ~* \"(^|, )2001:db8::1($|,)\") { return 404; }\n"},
      {"2001:DB8:A::1",
       "deny 2001:DB8:A::1;\n"
       "deny 2001:db8:a:0::/64;\n"
       "if ($http_x_forwarded_for ~* \"(^|, )2001:DB8:A::1($|,)\") { return 404; }\n"},
      {"::ffff:1.2.3.4",
       "deny ::ffff:1.2.3.4;\n"
       "if ($http_x_forwarded_for ~* \"(^|, )::ffff:1\\.2\\.3\\.4($|,)\") { return 404; }\n"},
      // Nothing outside digits, a-f, ".", ":" and "*" ever reaches the file.
      {"1.2.3.4;", ""},
      {"1.2.3.4 deny", ""},
      {"1.2.3.4\ndeny all;", ""},
      {"1.2.3.4} location / {", ""},
      {"\"1.2.3.4\"", ""},
      {"10.0.0.0/8", ""},
      {"2001:db8::/64", ""},
      {"10.0.0.1-10.0.0.9", ""},
      {"fe80::1%eth0", ""},
      // Made of rule characters but no address: only the header test, which nginx accepts.
      {"256.1.1.1", "if ($http_x_forwarded_for ~* \"(^|, )256\\.1\\.1\\.1($|,)\") { return 404; }\n"},
      {"1.2.3.4.5", "if ($http_x_forwarded_for ~* \"(^|, )1\\.2\\.3\\.4\\.5($|,)\") { return 404; }\n"},
      {"01.2.3.*", "if ($http_x_forwarded_for ~* \"(^|, )01\\.2\\.3\\.\") { return 404; }\n"},
      // Every "*" goes, then one final ".": an earlier "*" leaves an empty group, which no network has.
      {"10.20.*.*", "if ($http_x_forwarded_for ~* \"(^|, )10\\.20\\.\\.\") { return 404; }\n"},
      {"2001:db8::*", "if ($http_x_forwarded_for ~* \"(^|, )2001:db8::\\.\") { return 404; }\n"},
      // The file takes rule texts of any length; the length limit is the routes' check.
      {std::string(100, '1'),
       "if ($http_x_forwarded_for ~* \"(^|, )" + std::string(100, '1') + "($|,)\") { return 404; }\n"},
      {"   ", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Comparing the whole text, header included, also shows any stray line. The time 0 plays no
    // part here, as these rules have no expiry.
    EXPECT_EQ(ipbNginxText("/srv/vemo/files/", {rule(c.ip)}, 0), kHeader + c.lines)
        << '"' << c.ip.value_or("<null>") << '"';
  }
}

TEST(IpDenyTextTest, NginxTextKeepsOrderAndDropsExpiredRules) {
  const std::time_t now = *parseTimeStr(std::string("2024-06-01 12:00:00"));
  // A rule ending exactly at the current second is already dropped, while one with a second left
  // stays. The last rule has not expired but writes no line, because of its semicolon.
  std::vector<IpBlacklistRow> rules = {
      rule("1.1.1.1", "2024-06-01 12:00:01"),  // still running
      rule("2.2.2.2", "2024-06-01 12:00:00"),  // ends now
      rule("3.3.3.3", "2023-01-01 00:00:00"),
      rule("4.4.4.4", "never"),  // unreadable: kept
      rule("5.5.5.5"),
      rule("1.2.3.4;", std::nullopt),
  };
  std::string text = ipbNginxText("/f/", rules, now);
  // The closing semicolon makes the search hit the complete address and not a longer one that
  // starts the same way.
  auto pos = [&](const std::string& s) { return text.find("deny " + s + ";"); };
  EXPECT_NE(pos("1.1.1.1"), std::string::npos);
  EXPECT_EQ(pos("2.2.2.2"), std::string::npos);
  EXPECT_EQ(pos("3.3.3.3"), std::string::npos);
  EXPECT_LT(pos("1.1.1.1"), pos("4.4.4.4"));
  EXPECT_LT(pos("4.4.4.4"), pos("5.5.5.5"));
  EXPECT_NE(pos("5.5.5.5"), std::string::npos);
  // Seven header lines, plus a deny line and a header test for the three rules that remain, make
  // 13.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7 + 3 * 2);
  EXPECT_NE(text.find("#   include /f/ip_blacklist.conf;\n"), std::string::npos);
}

TEST(IpDenyTextTest, ReloadAttempts) {
  using Argv = std::vector<std::string>;
  // The order matters: the direct call comes before the one through sudo, where -n makes sudo fail
  // instead of asking for a password. With the flag false, only the sudo call remains.
  EXPECT_EQ(
      ipbReloadAttempts("/x/nginx", true),
      (std::vector<Argv>{{"/x/nginx", "-s", "reload"}, {"/usr/bin/sudo", "-n", "/x/nginx", "-s", "reload"}}));
  EXPECT_EQ(ipbReloadAttempts("/x/nginx", false),
            (std::vector<Argv>{{"/usr/bin/sudo", "-n", "/x/nginx", "-s", "reload"}}));
}

}  // namespace
}  // namespace vemo
