/*
 * Maps blacklist rules to Redis keys and caller addresses to the keys to ask for. ipbRuleKeys is
 * the writing side and ipbLookupKeys the asking side; a rule takes effect only where both build
 * the same text, so a change to one usually needs the other. An IPv6 address rule also writes its
 * /64 key, so it reaches every caller in that /64. ipbWantedKeys gathers the keys of all active
 * rules with their lifetimes. The functions keep no state, and the time is passed in.
 */
#include "domain/ip_rules.hpp"

#include <arpa/inet.h>

#include <cstdio>

#include "platform/text.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

namespace {

bool parseV6(std::string_view text, in6_addr& out) {
  // inet_pton reads a C string and would stop at a NUL, accepting a text for its front part alone.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return false;
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &out) == 1;
}

std::string prefix64Of(const in6_addr& a) {
  // Four groups of up to four hex digits, three colons and the terminator need 20 bytes.
  char buf[24];
  auto group = [&](int i) { return (a.s6_addr[2 * i] << 8) | a.s6_addr[2 * i + 1]; };
  std::snprintf(buf, sizeof buf, "%x:%x:%x:%x", group(0), group(1), group(2), group(3));
  return buf;
}

// The host of "host:port" and "[v6]:port" texts; anything else as it is.
std::string_view hostPart(std::string_view address) {
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    return close == std::string_view::npos ? address : address.substr(1, close - 1);
  }
  size_t colon = address.find(':');
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    return address.substr(0, colon);
  }
  return address;
}

bool ruleCharAllowed(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
         c == '*';
}

}  // namespace

std::optional<std::time_t> parseTimeStr(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return parseTimestamp(*text);
}

std::optional<int64_t> ttlSecondsOf(std::optional<std::time_t> expiry, std::time_t now) {
  if (!expiry) return std::nullopt;
  int64_t left = static_cast<int64_t>(*expiry) - static_cast<int64_t>(now);
  // An end already reached still gives 1, so the result is never a zero or negative lifetime.
  return left > 0 ? left : 1;
}

int64_t ttlWholeMinutes(int64_t seconds) {
  // 61 seconds become 120, and 0 becomes 60.
  int64_t minutes = seconds / 60 + (seconds % 60 > 0 ? 1 : 0);
  return (minutes < 1 ? 1 : minutes) * 60;
}

bool ipbIsAddress(std::string_view text) {
  in6_addr v6{};
  if (parseV6(text, v6)) return true;
  in_addr v4{};
  return text.size() < INET_ADDRSTRLEN && text.find('\0') == std::string_view::npos &&
         ::inet_pton(AF_INET, std::string(text).c_str(), &v4) == 1;
}

std::string ipv6Prefix64(std::string_view text) {
  in6_addr a{};
  // Mapped IPv4 addresses all share the prefix 0:0:0:0, so one such rule would otherwise cover
  // every mapped caller.
  if (!parseV6(text, a) || IN6_IS_ADDR_V4MAPPED(&a)) return "";
  return prefix64Of(a);
}

std::vector<std::string> ipbRuleKeys(std::string_view ip) {
  std::vector<std::string> keys;
  std::string_view text = trimBlanks(ip);
  if (text.empty()) return keys;
  std::string_view r = text;
  // The star goes before the dot, so "10.1.*" and "10.1*" both end as the prefix "10.1".
  if (r.ends_with('*')) r.remove_suffix(1);
  if (r.ends_with('.')) r.remove_suffix(1);
  if (text.find('*') == std::string_view::npos) {
    keys.push_back(std::string(kIpbKeyIp) + std::string(text));
  } else {
    keys.push_back(std::string(kIpbKeyPrefix) + std::string(r));
  }
  // Uses the stripped text, so "2001:db8::*" also gives the /64 key for 2001:db8:0:0.
  if (std::string p = ipv6Prefix64(r); !p.empty()) keys.push_back(std::string(kIpbKeyPrefix6) + p);
  return keys;
}

void ipbWantKey(std::map<std::string, IpbKeyLife>& wanted, const std::string& key, IpbKeyLife life) {
  auto [it, inserted] = wanted.emplace(key, life);
  // A key already without end cannot be extended, so it is left alone.
  if (inserted || !it->second) return;
  if (!life || *life > *it->second) it->second = life;
}

std::map<std::string, IpbKeyLife> ipbWantedKeys(const std::vector<IpBlacklistRow>& rules, std::time_t now) {
  std::map<std::string, IpbKeyLife> wanted;
  for (const auto& rule : rules) {
    if (rule.status != 1 || !rule.ip) continue;
    auto expiry = parseTimeStr(rule.expireTime);
    // A rule ending exactly at `now` is left out, the same test ipbNginxText makes.
    if (expiry && *expiry <= now) continue;
    auto ttl = ttlSecondsOf(expiry, now);
    IpbKeyLife life = ttl ? IpbKeyLife(ttlWholeMinutes(*ttl)) : std::nullopt;
    for (const auto& key : ipbRuleKeys(*rule.ip)) ipbWantKey(wanted, key, life);
  }
  return wanted;
}

std::vector<std::string> ipbLookupKeys(std::string_view address) {
  std::vector<std::string> keys;
  if (trimBlanks(address).empty()) return keys;
  keys.push_back(std::string(kIpbKeyIp) + std::string(address));

  auto addV4 = [&](std::string_view v4) {
    if (v4 != address) keys.push_back(std::string(kIpbKeyIp) + std::string(v4));
    for (size_t dot = v4.rfind('.'); dot != std::string_view::npos && dot > 0; dot = v4.rfind('.', dot - 1)) {
      keys.push_back(std::string(kIpbKeyPrefix) + std::string(v4.substr(0, dot)));
    }
  };
  // A caller seen on the connection carries a port; a proxy may write an IPv4 caller as ::ffff:a.b.c.d.
  std::string_view host = hostPart(address);
  if (host.find(':') == std::string_view::npos) {
    addV4(host);
    return keys;
  }
  in6_addr a{};
  if (!parseV6(host, a)) return keys;
  // Read as IPv4 so that IPv4 rules match; the last four of the sixteen bytes hold the address.
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    char v4[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a.s6_addr[12], v4, sizeof v4)) addV4(v4);
    return keys;
  }
  keys.push_back(std::string(kIpbKeyPrefix6) + prefix64Of(a));
  return keys;
}

bool ipbRuleCharsAllowed(std::string_view text) {
  for (char c : text) {
    if (!ruleCharAllowed(c)) return false;
  }
  return true;
}

bool ipbRuleTextValid(std::string_view ip) {
  return !ip.empty() && ip.size() <= kIpbRuleMaxLength && ipbRuleCharsAllowed(ip);
}

}  // namespace vemo
