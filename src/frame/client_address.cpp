/*
 * Decides which address a request is attributed to. The connection's peer is first matched against
 * a proxy list parsed from the environment; only on a match are forwarding headers searched, in a
 * fixed order, and otherwise the connection's own address is used. Peers and rules are both
 * reduced to 16 bytes, so one prefix comparison serves IPv4 and IPv6.
 */
#include "frame/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "frame/config.hpp"

namespace vemo {

namespace {

// An address (IPv4 or IPv6) as 16 bytes, IPv4 mapped into IPv6.
std::optional<std::array<unsigned char, 16>> addressBytes(std::string_view text) {
  std::string s(text);
  // Brackets around an IPv6 address, as in [::1], are removed because inet_pton does not accept
  // them.
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // Gives the ::ffff:a.b.c.d form, so an IPv4 peer reported in either notation matches the same
    // rule.
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

// One entry of the proxy list; the default of 128 bits matches a single address.
struct ProxyRule {
  std::array<unsigned char, 16> network{};
  int prefixBits = 128;

  bool contains(const std::array<unsigned char, 16>& a) const {
    int bits = prefixBits;
    for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      // Whole bytes compare in full and the last partial byte by its high bits: with 108 bits, 13
      // bytes match fully and the next uses mask 0xf0. Bits beyond the prefix are ignored, so the
      // network may be written with host bits set.
      unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
      if ((a[i] & mask) != (network[i] & mask)) return false;
    }
    return true;
  }
};

// TRUSTED_PROXIES: comma-separated addresses or CIDR networks; read once at first use.
const std::vector<ProxyRule>& trustedProxies() {
  static const std::vector<ProxyRule> rules = [] {
    std::vector<ProxyRule> out;
    std::string list = envOr("TRUSTED_PROXIES", "127.0.0.1,::1");
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string_view item = trimBlanks(std::string_view(list).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      // After the last item this moves past the end of the list, which ends the loop.
      start = comma == std::string::npos ? list.size() + 1 : comma + 1;
      if (item.empty()) continue;
      size_t slash = item.find('/');
      auto addr = addressBytes(item.substr(0, slash));
      // An unreadable entry is dropped and the rest of the list still applies.
      if (!addr) continue;
      ProxyRule rule{*addr, 128};
      if (slash != std::string_view::npos) {
        int bits = std::atoi(std::string(item.substr(slash + 1)).c_str());
        bool v4 = item.substr(0, slash).find(':') == std::string_view::npos;
        rule.prefixBits = std::clamp(v4 ? bits + 96 : bits, 0, 128);
      }
      out.push_back(rule);
    }
    return out;
  }();
  return rules;
}

constexpr std::array<std::string_view, 5> kForwardHeaders = {
    "X-Forwarded-For", "Proxy-Client-IP", "WL-Proxy-Client-IP", "HTTP_CLIENT_IP", "HTTP_X_FORWARDED_FOR"};

}  // namespace

bool fromTrustedProxy(const Request& req) {
  auto peer = addressBytes(req.peerIp);
  // A peer address that cannot be parsed matches no rule, so its headers are ignored.
  if (!peer) return false;
  for (const auto& rule : trustedProxies()) {
    if (rule.contains(*peer)) return true;
  }
  return false;
}

std::string clientIPOf(const Request& req) {
  if (fromTrustedProxy(req)) {
    for (std::string_view name : {"X-Forwarded-For", "X-Real-IP", "CF-Connecting-IP"}) {
      std::string_view value = trimBlanks(req.header(name));
      if (value.empty() || equalsIgnoreCase(value, "unknown")) continue;
      size_t comma = value.find(',');
      if (comma != std::string_view::npos && comma > 0)
        return std::string(trimBlanks(value.substr(0, comma)));
      return std::string(value);
    }
  }
  return req.remoteAddr;
}

std::string ipRemoteHost(const Request& req) {
  std::string_view chosen;
  bool found = false;
  if (fromTrustedProxy(req)) {
    for (auto name : kForwardHeaders) {
      std::string_view value = req.header(name);
      if (value.empty() || equalsIgnoreCase(trimWhiteSpace(value), "unknown")) continue;
      chosen = value;
      found = true;
      break;
    }
  }
  if (!found) chosen = req.remoteAddr;
  // Without a comma, find returns npos and substr keeps the whole text.
  return std::string(trimWhiteSpace(chosen.substr(0, chosen.find(','))));
}

}  // namespace vemo
