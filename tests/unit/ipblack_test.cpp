/*
 * Checks the blacklist from rule text to its two products: the keys that a caller's address is
 * compared with, and the nginx configuration text with the commands that reload it. The
 * configuration is a fixed header followed by lines for each rule that is readable and still
 * running, in the order of the rows. Keys and configuration are both built from the same kind of
 * row, made by a small helper with a chosen end time. The tests compare returned values only, so
 * no nginx runs and no file is written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "blacklist/ipblack.hpp"
#include "platform/timefmt.hpp"

namespace vemo {
namespace {

using Keys = std::vector<std::string>;

TEST(IpBlackTest, RuleKeysByForm) {
  struct Case {
    std::string rule;
    Keys keys;
  };
  // Trimming happens before the form is judged: "  10.0.0.*" with a tab behind it gives the same
  // key as the bare text, and blanks alone give no key at all.
  const std::vector<Case> cases = {
      {"1.2.3.4", {"ip_blacklist:ip:1.2.3.4"}},
      {"  10.0.0.*\t", {"ip_blacklist:prefix:10.0.0"}},
      {"10.*", {"ip_blacklist:prefix:10"}},
      {"10.0.0.", {"ip_blacklist:ip:10.0.0."}},
      // Only the final "*" and then one final "." go: the middle "*" stays and matches nobody.
      {"10.*.*", {"ip_blacklist:prefix:10.*"}},
      {"2001:db8::1", {"ip_blacklist:ip:2001:db8::1", "ip_blacklist:prefix6:2001:db8:0:0"}},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001",
       {"ip_blacklist:ip:2001:0DB8:0000:0000:0000:0000:0000:0001", "ip_blacklist:prefix6:2001:db8:0:0"}},
      {"2001:db8:1:2::*", {"ip_blacklist:prefix:2001:db8:1:2::", "ip_blacklist:prefix6:2001:db8:1:2"}},
      {"::ffff:10.0.0.7", {"ip_blacklist:ip:::ffff:10.0.0.7"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ipbRuleKeys(c.rule), c.keys) << '"' << c.rule << '"';
}

// Keys are expected from the most exact to the widest, and the comparison covers this order. The
// raw text is asked first, so a rule that names the port as well can still match.
TEST(IpBlackTest, LookupKeysOfCallerAddresses) {
  // One key for each shorter run of whole numbers in 10.0.0.7. The full address is not among them
  // because the exact key covers it.
  const Keys v4 = {"ip_blacklist:prefix:10.0.0", "ip_blacklist:prefix:10.0", "ip_blacklist:prefix:10"};
  auto with = [](Keys head, const Keys& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string address;
    Keys keys;
  };
  // A text that is no address, such as "unknown", still asks for its exact key but gets no
  // prefixes, since it has neither dots nor a /64.
  const std::vector<Case> cases = {
      {"10.0.0.7", with({"ip_blacklist:ip:10.0.0.7"}, v4)},
      // The connection's own address carries a port.
      {"10.0.0.7:5678", with({"ip_blacklist:ip:10.0.0.7:5678", "ip_blacklist:ip:10.0.0.7"}, v4)},
      {"::ffff:10.0.0.7", with({"ip_blacklist:ip:::ffff:10.0.0.7", "ip_blacklist:ip:10.0.0.7"}, v4)},
      {"::FFFF:10.0.0.7", with({"ip_blacklist:ip:::FFFF:10.0.0.7", "ip_blacklist:ip:10.0.0.7"}, v4)},
      {"[::ffff:10.0.0.7]:80",
       with({"ip_blacklist:ip:[::ffff:10.0.0.7]:80", "ip_blacklist:ip:10.0.0.7"}, v4)},
      {"2001:DB8::1", {"ip_blacklist:ip:2001:DB8::1", "ip_blacklist:prefix6:2001:db8:0:0"}},
      {"2001:0db8:0000:0000:ffff:0:0:1",
       {"ip_blacklist:ip:2001:0db8:0000:0000:ffff:0:0:1", "ip_blacklist:prefix6:2001:db8:0:0"}},
      {"[2001:db8::1]:443", {"ip_blacklist:ip:[2001:db8::1]:443", "ip_blacklist:prefix6:2001:db8:0:0"}},
      {"fe80::1%eth0", {"ip_blacklist:ip:fe80::1%eth0"}},
      {"unknown", {"ip_blacklist:ip:unknown"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ipbLookupKeys(c.address), c.keys) << '"' << c.address << '"';
}

// What the filter decides: a caller is blocked when one of its lookup keys is a key the rule wrote.
TEST(IpBlackTest, RuleMatchesCaller) {
  struct Case {
    std::string rule;
    std::string caller;
    bool blocked;
  };
  // 2001:db8::1 also blocks 2001:DB8::FFFF because both normalise to the /64 key 2001:db8:0:0. The
  // address 2001:db8:0:1::1 differs in the fourth group, so it lies in another /64 and passes.
  const std::vector<Case> cases = {
      {"10.0.0.*", "10.0.0.7", true},
      {"10.0.0.*", "10.0.0.7:40000", true},
      {"10.0.0.*", "10.0.1.7", false},
      {"1.2.*", "1.2.3.4", true},
      {"1.2.*", "1.23.4.5", false},  // whole numbers only
      {"1.2", "1.2.3.4", false},     // no "*": an exact rule
      {"10.*.*", "10.1.2.3", false},
      {"10.0.0.7", "10.0.0.7", true},
      {"10.0.0.7", "10.0.0.70", false},
      {"10.0.0.7", "::ffff:10.0.0.7", true},
      {"10.0.0.*", "[::ffff:10.0.0.9]:1234", true},
      // An IPv6 rule blocks its /64 network, whatever form the caller's address takes.
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:db8::1", "2001:DB8::FFFF", true},
      {"2001:db8::1", "2001:0db8:0000:0000:0001:0002:0003:0004", true},
      {"2001:db8::1", "[2001:db8::abcd]:443", true},
      {"2001:DB8:0:0::1", "2001:db8::2", true},
      {"2001:db8::1", "2001:db8:0:1::1", false},
      {"2001:db8::1", "2001:db9::1", false},
  };
  for (const auto& c : cases) {
    Keys rule = ipbRuleKeys(c.rule);
    Keys asked = ipbLookupKeys(c.caller);
    // The order of keys does not matter for the decision; any string found in both lists blocks
    // the caller.
    bool hit = std::any_of(asked.begin(), asked.end(), [&](const std::string& k) {
      return std::find(rule.begin(), rule.end(), k) != rule.end();
    });
    EXPECT_EQ(hit, c.blocked) << c.rule << " vs " << c.caller;
  }
}

TEST(IpBlackTest, Ipv6Prefix64) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  // Brackets, a stray final colon or a letter beyond f make the whole text unusable, and no
  // partial prefix is returned. The explicit length 12 keeps the zero byte in the last string,
  // which must be refused too.
  const std::vector<Case> cases = {
      {"2001:db8::1", "2001:db8:0:0"},
      {"2001:0DB8:00A0:0000:1:2:3:4", "2001:db8:a0:0"},
      {"::1", "0:0:0:0"},
      {"fe80:1:2:3:4:5:6:7", "fe80:1:2:3"},
      {"::ffff:1.2.3.4", ""},  // IPv4-mapped
      {"1.2.3.4", ""},
      {"2001:db8::1:", ""},
      {"2001:db8::g", ""},
      {"[2001:db8::1]", ""},
      {"", ""},
      {std::string("2001:db8::1\0", 12), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv6Prefix64(c.text), c.prefix) << '"' << c.text << '"';
}

TEST(IpBlackTest, TimeToLive) {
  const std::time_t now = 1700000000;
  // No end time stays "no end" and is not turned into a number, so a rule without an end can be
  // told from a short one.
  EXPECT_EQ(ttlSecondsOf(std::nullopt, now), std::nullopt);
  EXPECT_EQ(ttlSecondsOf(now + 30, now), 30);
  // The floor of 1 also holds an hour past the end: -3600 is not passed on as a negative life.
  EXPECT_EQ(ttlSecondsOf(now, now), 1);
  EXPECT_EQ(ttlSecondsOf(now - 3600, now), 1);

  struct Case {
    int64_t seconds;
    int64_t rounded;
  };
  // Rounding goes up, so a key never ends before its rule: 121 seconds become 180. Zero and
  // negative input give 60.
  const std::vector<Case> cases = {{1, 60},   {30, 60},   {59, 60},       {60, 60},
                                   {61, 120}, {119, 120}, {120, 120},     {121, 180},
                                   {0, 60},   {-5, 60},   {86400, 86400}, {86401, 86460}};
  for (const auto& c : cases) EXPECT_EQ(ttlWholeMinutes(c.seconds), c.rounded) << c.seconds;
}

TEST(IpBlackTest, ParseTimeStr) {
  EXPECT_EQ(parseTimeStr(std::nullopt), std::nullopt);
  EXPECT_EQ(parseTimeStr(std::string()), std::nullopt);
  EXPECT_EQ(parseTimeStr(std::string("not a time")), std::nullopt);
  EXPECT_EQ(parseTimeStr(std::string("2024-13-01")), std::nullopt);
  auto t = parseTimeStr(std::string("2024-03-05 06:07:08"));
  // Stops the test before an empty optional would be dereferenced below.
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(timestamp(*t), "2024-03-05 06:07:08");
}

TEST(IpBlackTest, RuleTextValid) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Quotes, braces, semicolons, line breaks and "$" have a meaning in nginx configuration, so a
  // rule holding one of them must fail here. The text of 10000 characters shows that the limit is
  // not checked only near its edge.
  const std::vector<Case> cases = {
      {"1.2.3.4", true},
      {"1.2.3.*", true},
      {"2001:DB8::abcd", true},
      {"::ffff:1.2.3.4", true},
      {std::string(kIpbRuleMaxLength, '1'), true},
      {std::string(kIpbRuleMaxLength + 1, '1'), false},
      {std::string(10000, '1'), false},
      {"", false},
      {"1.2.3.4;", false},
      {"1.2.3.4\ndeny all", false},
      {"1.2.3.4 ", false},
      {"1.2.3.4}", false},
      {"{1.2.3.4", false},
      {"1.2.3.0/24", false},
      {"\"1.2.3.4\"", false},
      {"$remote_addr", false},
      {"2001:db8::g", false},
      {std::string("1.2.3.4\0", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipbRuleTextValid(c.text), c.ok) << '"' << c.text << '"';
}

// A missing address is allowed, so that a test can pass a row with no rule text. Status 1 marks
// the row as enabled.
IpBlacklistRow rule(std::optional<std::string> ip, std::optional<std::string> expireTime = std::nullopt) {
  IpBlacklistRow r;
  r.ip = std::move(ip);
  r.status = 1;
  r.expireTime = std::move(expireTime);
  return r;
}

// This must equal the generated header byte for byte, including the final line break, because rule
// lines are appended directly to it. The last two lines work as a pair: error_page sends a 403 to
// /ip_blacklist_404, and the "if" answers that address with 404.
const std::string kHeader =
    "# ===== IP 封禁配置（由后台自动生成，请勿手改） =====\n"
    "# 用法：在用户前端 Nginx 的 location / 与 location /static/ 内各加一行：\n"
    "#   include /srv/vemo/files/ip_blacklist.conf;\n"
    "# 注意：不要加在 /admin 相关 location 内，否则会连管理后台一起封禁。\n"
    "# 被封 IP 命中 deny 返回 403，error_page 将其伪装成 404（站点不存在），无任何封禁提示。\n"
    "error_page 403 =404 /ip_blacklist_404;\n"
    "if ($uri = /ip_blacklist_404) { return 404; }\n";

TEST(IpBlackTest, NginxTextWithoutRulesIsTheHeader) {
  // The directory is passed with its final slash, and the file name is joined straight onto it in
  // the include line.
  EXPECT_EQ(ipbNginxText("/srv/vemo/files/", {}, 0), kHeader);
}

TEST(IpBlackTest, NginxLinesByRuleForm) {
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
      {"   ", ""},
      {std::nullopt, ""},
  };
  // Each row is tested alone and without an end time, so the moment 0 cannot drop it. For a
  // refused text the result must be exactly the header, with no half-written line.
  for (const auto& c : cases) {
    EXPECT_EQ(ipbNginxText("/srv/vemo/files/", {rule(c.ip)}, 0), kHeader + c.lines)
        << '"' << c.ip.value_or("<null>") << '"';
  }
}

TEST(IpBlackTest, NginxTextKeepsOrderAndDropsExpiredRules) {
  const std::time_t now = *parseTimeStr(std::string("2024-06-01 12:00:00"));
  // A rule ending exactly now is already dropped, while one second more keeps it. An end time that
  // cannot be read leaves the rule in force, so a bad date does not silently lift a block.
  std::vector<IpBlacklistRow> rules = {
      rule("1.1.1.1", "2024-06-01 12:00:01"),  // still running
      rule("2.2.2.2", "2024-06-01 12:00:00"),  // ends now
      rule("3.3.3.3", "2023-01-01 00:00:00"),
      rule("4.4.4.4", "never"),  // unreadable: kept
      rule("5.5.5.5"),
      rule("1.2.3.4;", std::nullopt),
  };
  std::string text = ipbNginxText("/f/", rules, now);
  // The closing semicolon is part of the search, so an address cannot be found as the beginning of
  // a longer one.
  auto pos = [&](const std::string& s) { return text.find("deny " + s + ";"); };
  EXPECT_NE(pos("1.1.1.1"), std::string::npos);
  EXPECT_EQ(pos("2.2.2.2"), std::string::npos);
  EXPECT_EQ(pos("3.3.3.3"), std::string::npos);
  EXPECT_LT(pos("1.1.1.1"), pos("4.4.4.4"));
  EXPECT_LT(pos("4.4.4.4"), pos("5.5.5.5"));
  EXPECT_NE(pos("5.5.5.5"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7 + 3 * 2);
  EXPECT_NE(text.find("#   include /f/ip_blacklist.conf;\n"), std::string::npos);
}

TEST(IpBlackTest, WantedKeysTakeTheLongestLifeOfTheRulesSharingThem) {
  const std::time_t now = *parseTimeStr(std::string("2024-06-01 12:00:00"));
  IpBlacklistRow off = rule("9.9.9.9");
  off.status = 0;
  // The rows are arranged so that the longer life comes second for the IPv6 pair and first for the
  // 10.1 pair. Keeping simply the first or the last value would therefore fail one of them.
  std::vector<IpBlacklistRow> rules = {
      rule("2001:db8::1", "2024-06-01 12:00:30"),  // 60 s
      rule("2001:db8::2"),                         // no end: wins the shared /64 key
      rule("10.1.*", "2024-06-01 12:01:01"),       // 120 s
      rule("10.1*", "2024-06-01 12:00:10"),        // 60 s, shorter: the shared key keeps 120 s
      rule("10.2.0.1", "2024-06-01 11:00:00"),     // past its end: no key
      off,
  };
  // The ended rule has no entry, although ttlSecondsOf alone would give it one second. The map is
  // compared whole, so an extra key fails the test as well.
  std::map<std::string, IpbKeyLife> expected = {
      {"ip_blacklist:ip:2001:db8::1", 60},
      {"ip_blacklist:ip:2001:db8::2", std::nullopt},
      {"ip_blacklist:prefix6:2001:db8:0:0", std::nullopt},
      {"ip_blacklist:prefix:10.1", 120},
  };
  EXPECT_EQ(ipbWantedKeys(rules, now), expected);
}

TEST(IpBlackTest, ReloadAttempts) {
  using Argv = std::vector<std::string>;
  // The commands are listed in the order of trying: direct first, then through sudo when the flag
  // is true, and sudo alone when it is false. "-n" makes sudo fail instead of waiting for a
  // password. Each argument is its own element, so no shell quoting is involved.
  EXPECT_EQ(
      ipbReloadAttempts("/x/nginx", true),
      (std::vector<Argv>{{"/x/nginx", "-s", "reload"}, {"/usr/bin/sudo", "-n", "/x/nginx", "-s", "reload"}}));
  EXPECT_EQ(ipbReloadAttempts("/x/nginx", false),
            (std::vector<Argv>{{"/usr/bin/sudo", "-n", "/x/nginx", "-s", "reload"}}));
}

}  // namespace
}  // namespace vemo
