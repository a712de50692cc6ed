/*
 * Checks how blacklist rules and caller addresses become text keys, how long such keys live, and
 * which rule texts and addresses are accepted. A rule is turned into the keys it writes and a
 * caller into the keys it asks for; a shared string means a block, so both sides must spell keys
 * identically. Most tests run a table of cases through one function and print the failing input.
 * The last test joins the parts: rows built by a helper go through key building, time rounding and
 * merging at a fixed moment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "domain/ip_rules.hpp"
#include "platform/timefmt.hpp"

namespace vemo {
namespace {

using Keys = std::vector<std::string>;

// The lists are compared as vectors, so order counts: the exact or prefix key comes first and the
// /64 key second. Outer spaces and tabs are trimmed. The exact key keeps the rule's own spelling,
// while the /64 key is normalised, so 2001:0DB8:0000:... still gives prefix6:2001:db8:0:0.
TEST(IpRulesTest, RuleKeysByForm) {
  struct Case {
    std::string rule;
    Keys keys;
  };
  // Without a "*" a rule is taken as exact whatever its shape, which is why "10.0.0." keeps its
  // final dot. A text that is blank after trimming writes no key, so it cannot turn into a prefix
  // that covers everybody.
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
      // A wildcard on a /64 boundary writes that /64 key as well.
      {"2001:db8::*", {"ip_blacklist:prefix:2001:db8::", "ip_blacklist:prefix6:2001:db8:0:0"}},
      // Texts no caller sends (a network, a range, a bare "*") write keys that nothing asks for.
      {"10.0.0.0/24", {"ip_blacklist:ip:10.0.0.0/24"}},
      {"2001:db8::/64", {"ip_blacklist:ip:2001:db8::/64"}},
      {"10.0.0.1-10.0.0.9", {"ip_blacklist:ip:10.0.0.1-10.0.0.9"}},
      {"*", {"ip_blacklist:prefix:"}},
      {"10.0.0.7:5678", {"ip_blacklist:ip:10.0.0.7:5678"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ipbRuleKeys(c.rule), c.keys) << '"' << c.rule << '"';
}

// The first key asked is the caller's text as it came. Next comes the IPv4 address freed of port,
// brackets or ::ffff: when that differs, then the prefixes. IPv6 callers ask for their /64 instead
// of dotted prefixes.
TEST(IpRulesTest, LookupKeysOfCallerAddresses) {
  const Keys v4 = {"ip_blacklist:prefix:10.0.0", "ip_blacklist:prefix:10.0", "ip_blacklist:prefix:10"};
  // The head is taken by value so that it can be extended and returned, while the shared tail
  // stays unchanged for the next case.
  auto with = [](Keys head, const Keys& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string address;
    Keys keys;
  };
  // An address with a zone such as fe80::1%eth0 yields no /64 key, so only a rule with that very
  // text can match it. Blank input gives an empty list, which matches no rule.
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
      {"::1", {"ip_blacklist:ip:::1", "ip_blacklist:prefix6:0:0:0:0"}},
      // Malformed addresses: the IPv4 prefixes are taken from whatever dots there are; a text that is
      // no IPv6 address asks only its exact key.
      {"1.2.3.4.5",
       {"ip_blacklist:ip:1.2.3.4.5", "ip_blacklist:prefix:1.2.3.4", "ip_blacklist:prefix:1.2.3",
        "ip_blacklist:prefix:1.2", "ip_blacklist:prefix:1"}},
      {"[2001:db8::1", {"ip_blacklist:ip:[2001:db8::1"}},
      {"2001:db8::1::2", {"ip_blacklist:ip:2001:db8::1::2"}},
      {"10.0.0.0/24",
       {"ip_blacklist:ip:10.0.0.0/24", "ip_blacklist:prefix:10.0.0", "ip_blacklist:prefix:10.0",
        "ip_blacklist:prefix:10"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ipbLookupKeys(c.address), c.keys) << '"' << c.address << '"';
}

// What the filter decides: a caller is blocked when one of its lookup keys is a key the rule wrote.
TEST(IpRulesTest, RuleMatchesCaller) {
  struct Case {
    std::string rule;
    std::string caller;
    bool blocked;
  };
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
      {"2001:db8::*", "2001:db8::5", true},
      {"2001:db8::*", "2001:db8:0:1::5", false},
      // A connection's address carries a port: an exact rule matches it, and so does the rule of the
      // port's very text.
      {"10.0.0.7", "10.0.0.7:40000", true},
      {"10.0.0.7:40000", "10.0.0.7:40000", true},
      {"10.0.0.7:40000", "10.0.0.7:40001", false},
      // An IPv4-mapped rule is matched by its own text only.
      {"::ffff:10.0.0.7", "::ffff:10.0.0.7", true},
      {"::ffff:10.0.0.7", "10.0.0.7", false},
      // Networks and ranges are no rule forms: they block nobody.
      {"10.0.0.0/24", "10.0.0.7", false},
      {"10.0.0.1-10.0.0.9", "10.0.0.5", false},
      {"2001:db8::/64", "2001:db8::1", false},
      {"*", "10.0.0.7", false},
  };
  for (const auto& c : cases) {
    // Both key lists come from the real functions, not from expected strings, so a change of key
    // format made on one side only shows up here as a lost match.
    Keys rule = ipbRuleKeys(c.rule);
    Keys asked = ipbLookupKeys(c.caller);
    // One common string is enough for a block. If either list is empty, the result is false.
    bool hit = std::any_of(asked.begin(), asked.end(), [&](const std::string& k) {
      return std::find(rule.begin(), rule.end(), k) != rule.end();
    });
    EXPECT_EQ(hit, c.blocked) << c.rule << " vs " << c.caller;
  }
}

// The result is the first four groups in lower case without leading zeros and with "::" written
// out, so 2001:0DB8:00A0:0000:... becomes 2001:db8:a0:0. An empty string means that the text has
// no /64 key.
TEST(IpRulesTest, Ipv6Prefix64) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  // The last case gives its length as 12: eleven visible characters and a zero byte. Code that
  // stopped at the zero would see a valid address, so the whole string has to be judged.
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

TEST(IpRulesTest, TimeToLive) {
  // A fixed moment keeps the results independent of the clock.
  const std::time_t now = 1700000000;
  EXPECT_EQ(ttlSecondsOf(std::nullopt, now), std::nullopt);
  EXPECT_EQ(ttlSecondsOf(now + 30, now), 30);
  // An end that is now or already past gives 1, never zero or a negative number. This function
  // alone therefore cannot tell a caller that a rule has run out.
  EXPECT_EQ(ttlSecondsOf(now, now), 1);
  EXPECT_EQ(ttlSecondsOf(now - 3600, now), 1);

  struct Case {
    int64_t seconds;
    int64_t rounded;
  };
  // Seconds are rounded up to full minutes, with one minute as the least. 60 stays 60, 61 becomes
  // 120, and 86401 is one second over 1440 minutes, so it becomes 1441 * 60 = 86460.
  const std::vector<Case> cases = {{1, 60},   {30, 60},   {59, 60},       {60, 60},
                                   {61, 120}, {119, 120}, {120, 120},     {121, 180},
                                   {0, 60},   {-5, 60},   {86400, 86400}, {86401, 86460}};
  for (const auto& c : cases) EXPECT_EQ(ttlWholeMinutes(c.seconds), c.rounded) << c.seconds;
}

TEST(IpRulesTest, ParseTimeStr) {
  EXPECT_EQ(parseTimeStr(std::nullopt), std::nullopt);
  EXPECT_EQ(parseTimeStr(std::string()), std::nullopt);
  EXPECT_EQ(parseTimeStr(std::string("not a time")), std::nullopt);
  // This text has an impossible month and also no time of day, so the case does not show whether a
  // bare date would be accepted.
  EXPECT_EQ(parseTimeStr(std::string("2024-13-01")), std::nullopt);
  auto t = parseTimeStr(std::string("2024-03-05 06:07:08"));
  // The next check dereferences the value, so the test has to stop here if there is none.
  ASSERT_TRUE(t.has_value());
  // Formatting the time back compares text with text, so no epoch number tied to one time zone is
  // needed.
  EXPECT_EQ(timestamp(*t), "2024-03-05 06:07:08");
}

TEST(IpRulesTest, RuleTextValid) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The length limit is inclusive: kIpbRuleMaxLength characters pass and one more fails. Blanks
  // are refused here although ipbRuleKeys trims them, so a padded text must be trimmed before this
  // check. A zero byte inside the string is refused as well.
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
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", true},
      {"10.0.0.1-10.0.0.9", false},
      {"1.2.3.4,5.6.7.8", false},
      {"2001:db8::/64", false},
      {"fe80::1%eth0", false},
      {"[::1]", false},
      {"\xef\xbc\x91.2.3.4", false},  // a full-width digit
      // Only the characters are checked, not the form: these are stored, and write keys no caller asks.
      {"999.999.999.999", true},
      {"1.2.3", true},
      {":::", true},
      {"*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ipbRuleTextValid(c.text), c.ok) << '"' << c.text << '"';
}

TEST(IpRulesTest, IsAddress) {
  struct Case {
    std::string text;
    bool address;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"256.1.1.1", false},
      {"01.2.3.4", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.*", false},
      {"1.2.3.4 ", false},
      {"1.2.3.4:80", false},
      {"10.0.0.0/24", false},
      {"10.0.0.1-10.0.0.9", false},
      {"2001:db8::1", true},
      {"2001:DB8::ABCD", true},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", true},
      {"::", true},
      {"::1", true},
      {"::ffff:1.2.3.4", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"2001:db8::1::2", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"12345::1", false},
      {"fe80::1%eth0", false},
      {"[2001:db8::1]", false},
      {"2001:db8::/64", false},
      {"", false},
      {std::string("1.2.3.4\0", 8), false},
      {std::string(100, '1'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipbIsAddress(c.text), c.address) << '"' << c.text << '"';
}

// Builds an enabled row. Leaving out the end time gives a rule without an end.
IpBlacklistRow rule(std::optional<std::string> ip, std::optional<std::string> expireTime = std::nullopt) {
  IpBlacklistRow r;
  r.ip = std::move(ip);
  r.status = 1;
  r.expireTime = std::move(expireTime);
  return r;
}

TEST(IpRulesTest, WantedKeysTakeTheLongestLifeOfTheRulesSharingThem) {
  // Parsing "now" from the same form of text as the rows' end times keeps the differences easy to
  // read: 12:00:30 is 30 seconds later, which rounds up to 60.
  const std::time_t now = *parseTimeStr(std::string("2024-06-01 12:00:00"));
  IpBlacklistRow off = rule("9.9.9.9");
  // A row with status 0 must add no key, even though its address is valid and has no end.
  off.status = 0;
  std::vector<IpBlacklistRow> rules = {
      rule("2001:db8::1", "2024-06-01 12:00:30"),  // 60 s
      rule("2001:db8::2"),                         // no end: wins the shared /64 key
      rule("10.1.*", "2024-06-01 12:01:01"),       // 120 s
      rule("10.1*", "2024-06-01 12:00:10"),        // 60 s, shorter: the shared key keeps 120 s
      rule("10.2.0.1", "2024-06-01 11:00:00"),     // past its end: no key
      off,
  };
  // 10.1.* and 10.1* both reduce to prefix:10.1, so one entry carries the longer 120 seconds.
  // nullopt stands for a key that does not expire, and it beats any number of seconds. The two
  // IPv6 rules keep separate exact keys with their own lives.
  std::map<std::string, IpbKeyLife> expected = {
      {"ip_blacklist:ip:2001:db8::1", 60},
      {"ip_blacklist:ip:2001:db8::2", std::nullopt},
      {"ip_blacklist:prefix6:2001:db8:0:0", std::nullopt},
      {"ip_blacklist:prefix:10.1", 120},
  };
  EXPECT_EQ(ipbWantedKeys(rules, now), expected);
}

}  // namespace
}  // namespace vemo
