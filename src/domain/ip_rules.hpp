#pragma once

// Blacklist rules without I/O: the forms a rule text takes, the Redis lookup keys a rule writes and a
// caller's address asks for, and how long those keys live.

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo {

// One IP_BLACKLIST row.
struct IpBlacklistRow {
  std::optional<int64_t> id;
  std::optional<std::string> ip;  // the rule, stored trimmed
  std::optional<std::string> remark;
  std::optional<std::string> operatorName;  // column OPERATOR, JSON key "operator"
  std::optional<int64_t> status;            // 1 active, 0 switched off
  std::optional<std::string> expireTime;    // "YYYY-MM-DD hh:mm:ss"; none means no end
  std::optional<std::string> createTime;
};

inline constexpr std::string_view kIpbKeyIp = "ip_blacklist:ip:";
inline constexpr std::string_view kIpbKeyPrefix = "ip_blacklist:prefix:";
inline constexpr std::string_view kIpbKeyPrefix6 = "ip_blacklist:prefix6:";

// A "YYYY-MM-DD hh:mm:ss" text in local time; none for no text, an empty one or one that does not read.
std::optional<std::time_t> parseTimeStr(const std::optional<std::string>& text);

// Whole seconds from `now` until the expiry, at least 1; none without an expiry.
std::optional<int64_t> ttlSecondsOf(std::optional<std::time_t> expiry, std::time_t now);

// A time-to-live rounded up to whole minutes, at least one minute.
int64_t ttlWholeMinutes(int64_t seconds);

// True for a complete IPv4 or IPv6 address text, as the system's address parser reads it.
bool ipbIsAddress(std::string_view text);

// The first four groups of an IPv6 address ("2001:db8:0:0"), or "" for anything else, IPv4 and
// IPv4-mapped addresses included.
std::string ipv6Prefix64(std::string_view text);

// The lookup keys one rule text writes: its own key, then the /64 key when it has one. None for a blank
// text.
std::vector<std::string> ipbRuleKeys(std::string_view ip);

// How long a lookup key is written for: seconds in whole minutes, or none for a key without end.
using IpbKeyLife = std::optional<int64_t>;
// Several rules can write one key (two addresses of one /64, "a.b.*" and "a.b*"); the key keeps the
// longest life that any of them gives it.
void ipbWantKey(std::map<std::string, IpbKeyLife>& wanted, const std::string& key, IpbKeyLife life);
// The keys of the active rules that are not past their end at `now`, each with its longest life.
std::map<std::string, IpbKeyLife> ipbWantedKeys(const std::vector<IpBlacklistRow>& rules, std::time_t now);

// The keys asked for a caller's address: the address as received, then the keys of its host part (a
// port and brackets dropped, an IPv4-mapped address read as IPv4): the exact host, its IPv4 prefixes
// longest first, or its /64 prefix. None for a blank address.
std::vector<std::string> ipbLookupKeys(std::string_view address);

// Longest rule text accepted; every address form fits well within it.
inline constexpr size_t kIpbRuleMaxLength = 64;
// True when every character is one an address or wildcard rule is made of: digits, a-f, A-F, ".", ":"
// and "*" (true for an empty text).
bool ipbRuleCharsAllowed(std::string_view text);
// True when the text holds only those characters, is not empty and not longer than kIpbRuleMaxLength.
bool ipbRuleTextValid(std::string_view ip);

}  // namespace vemo
