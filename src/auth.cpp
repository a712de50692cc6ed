/*
 * Decides whether a request may pass and who is making it. authMiddleware sorts the path as
 * public, member or back office, resolves the token to a session record and, for the back office,
 * checks the account. The identity it stores in req.auth is what authOf and attrStr read, so it
 * has to run before them. Separately, clientIPOf works out the caller's address, reading
 * forwarding headers only when the connecting peer matches a TRUSTED_PROXIES rule.
 */
#include "auth.hpp"

#include <arpa/inet.h>

#include <array>
#include <vector>

#include "adminuser.hpp"
#include "config.hpp"
#include "db.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "redis.hpp"
#include "response.hpp"
#include "router.hpp"
#include "session_store.hpp"

namespace vemo {

namespace {

constexpr std::string_view kNotLoggedIn = "请先登录";

constexpr std::array<std::string_view, 3> kPublicPrefixes = {"/admin/", "/site/", "/files/"};
constexpr std::array<std::string_view, 6> kPublicSuffixes = {".html", ".css", ".js", ".png", ".jpg", ".ico"};
// Matched as whole paths. Four of them lie under /vemo/admin/, so the public test has to come
// before the back-office test, or they would need an administrator's session.
constexpr std::array<std::string_view, 15> kPublicExact = {"/vemo/admin/user/login",
                                                           "/vemo/web/member/login",
                                                           "/vemo/web/member/login/phoneCode",
                                                           "/vemo/web/member/register",
                                                           "/vemo/web/member/register/phoneCode",
                                                           "/vemo/web/email/sendResetCode",
                                                           "/vemo/web/email/verifyResetCode",
                                                           "/vemo/web/email/resetPassword",
                                                           "/vemo/web/config/orderWords",
                                                           "/vemo/config/service/info",
                                                           "/vemo/config/channel/check",
                                                           "/vemo/config/spread/appPath",
                                                           "/vemo/admin/config/language/list",
                                                           "/vemo/admin/config/language/detail",
                                                           "/vemo/admin/config/language/getDefault"};
constexpr std::array<std::string_view, 6> kPublicPathPrefixes = {
    "/vemo/web/config/language/",    "/vemo/web/member/login",          "/vemo/web/member/register",
    "/vemo/web/email/sendResetCode", "/vemo/web/email/verifyResetCode", "/vemo/web/email/resetPassword"};
// Administrator paths outside /vemo/admin/, which the prefix test in isBackOfficePath cannot
// catch. If one were missing here, a member's session would be enough for it.
constexpr std::array<std::string_view, 6> kBackOfficeExact = {
    "/vemo/config/menu",           "/vemo/config/channel/list",   "/vemo/config/channel/add",
    "/vemo/config/channel/update", "/vemo/config/channel/delete", "/vemo/config/spread/update"};

template <size_t N, class Pred>
bool anyOf(const std::array<std::string_view, N>& list, Pred pred) {
  for (auto item : list) {
    if (pred(item)) return true;
  }
  return false;
}

// An address (IPv4 or IPv6) as 16 bytes, IPv4 mapped into IPv6.
std::optional<std::array<unsigned char, 16>> addressBytes(std::string_view text) {
  // inet_pton needs a terminated string, hence the copy. Brackets around the address are dropped
  // first.
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // One comparison can then serve both families: an IPv4 address has its own four bytes at 12 to
    // 15, behind ten zero bytes and two of 0xff.
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

// A network as 16 bytes and the number of leading bits that must agree; 128 stands for a single
// address.
struct ProxyRule {
  std::array<unsigned char, 16> network{};
  int prefixBits = 128;

  bool contains(const std::array<unsigned char, 16>& a) const {
    int bits = prefixBits;
    for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      // With a prefix of 116, fourteen bytes are compared whole and the fifteenth has 4 bits left:
      // 0xff << 4, cut to a byte, is the mask 0xf0.
      unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
      // Both sides are masked, so host bits written in a rule make no difference.
      if ((a[i] & mask) != (network[i] & mask)) return false;
    }
    return true;
  }
};

// TRUSTED_PROXIES: comma-separated addresses or CIDR networks; read once at first use.
const std::vector<ProxyRule>& trustedProxies() {
  // A function-local static is initialized by one thread while others wait; a later change of the
  // variable has no effect.
  static const std::vector<ProxyRule> rules = [] {
    std::vector<ProxyRule> out;
    std::string list = envOr("TRUSTED_PROXIES", "127.0.0.1,::1");
    size_t start = 0;
    // The last item sets start to size + 1, which ends the loop. A final comma leaves start equal
    // to size, giving one empty item that is skipped below.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string_view item = trimBlanks(std::string_view(list).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      start = comma == std::string::npos ? list.size() + 1 : comma + 1;
      if (item.empty()) continue;
      size_t slash = item.find('/');
      auto addr = addressBytes(item.substr(0, slash));
      // An entry that is not a numeric address, such as a host name, is left out and the rest of
      // the list still counts.
      if (!addr) continue;
      ProxyRule rule{*addr, 128};
      if (slash != std::string_view::npos) {
        int bits = std::atoi(std::string(item.substr(slash + 1)).c_str());
        bool v4 = item.substr(0, slash).find(':') == std::string_view::npos;
        // IPv4 prefixes are counted from the mapped form: /8 becomes 96 + 8 = 104, the twelve
        // fixed bytes and the first octet. The clamp keeps the result within the 128 bits there
        // are.
        rule.prefixBits = std::clamp(v4 ? bits + 96 : bits, 0, 128);
      }
      out.push_back(rule);
    }
    return out;
  }();
  return rules;
}

}  // namespace

bool isPublicPath(std::string_view path) {
  return anyOf(kPublicPrefixes, [&](auto p) { return path.starts_with(p); }) ||
         anyOf(kPublicSuffixes, [&](auto s) { return path.ends_with(s); }) ||
         anyOf(kPublicExact, [&](auto e) { return path == e; }) ||
         anyOf(kPublicPathPrefixes, [&](auto p) { return path.starts_with(p); });
}

bool isBackOfficePath(std::string_view path) {
  // Public wins over back office: "/vemo/admin/user/login" has the administrator prefix but must
  // be reachable before there is a session.
  if (isPublicPath(path)) return false;
  return path.starts_with("/vemo/admin/") || anyOf(kBackOfficeExact, [&](auto e) { return path == e; });
}

std::string requestToken(const Request& req) {
  std::string_view header = req.header("token");
  // An empty header counts as absent and falls through to the cookie.
  if (!header.empty()) return std::string(header);
  return req.cookie("token");
}

bool authMiddleware(Request& req, Response& res) {
  // Comes before the public test, so a wrong method is refused on public paths too.
  if (methodGuardFail(req)) {
    writeSysErr(res);
    return true;
  }
  if (isPublicPath(req.path)) return false;
  std::string token = requestToken(req);
  if (token.empty()) {
    writeResult(res, 401, kNotLoggedIn);
    return true;
  }
  JsonBody record = sessionRecord(token);
  if (!record.complete()) {
    writeResult(res, 401, kNotLoggedIn);
    return true;
  }
  authInfo info{anyToStr(record.find("id")), anyToStr(record.find("type")), token};
  if (isBackOfficePath(req.path)) {
    // Only a session of the administrator login counts: a member whose ID equals an administrator's
    // must not reach the back office. The account must still be live and enabled.
    if (!isAdminSession(record)) {
      writeResult(res, 401, kNotLoggedIn);
      return true;
    }
    try {
      // A valid session alone is not enough here: a missing or disabled account is answered like
      // no login, a database error as a system error.
      auto admin = liveAdminUserByID(info.ID);
      if (!admin || !adminAccountEnabled(*admin)) {
        writeResult(res, 401, kNotLoggedIn);
        return true;
      }
      info.admin = std::make_shared<const AdminUserRow>(std::move(*admin));
    } catch (const DbError&) {
      writeSysErr(res);
      return true;
    }
  }
  // Set only after the checks have passed; public paths and refused requests return before it.
  req.auth = std::move(info);
  return false;
}

JsonBody sessionRecord(const std::string& token) {
  auto stored = redisGetText(std::string(kSessionKeyPrefix) + token);
  // An absent record becomes an invalid body, so authMiddleware needs only the one complete() test
  // for both cases.
  return stored ? JsonBody(*stored) : JsonBody::invalid();
}

const authInfo* authOf(const Request& req) {
  // Points into the request, so the result is good only while req.auth stays unchanged.
  return req.auth ? &*req.auth : nullptr;
}

std::string attrStr(const Request& req, std::string_view name) {
  const authInfo* a = authOf(req);
  // No identity and an unknown name both give the empty text, so a caller cannot tell them apart.
  if (!a) return "";
  if (name == "id") return a->ID;
  if (name == "type") return a->Type;
  if (name == "token") return a->Token;
  return "";
}

bool fromTrustedProxy(const Request& req) {
  // Tests the peer of the connection, not remoteAddr. A peer that does not parse as an address
  // matches no rule.
  auto peer = addressBytes(req.peerIp);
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
      // The first header with a usable value wins, in the order listed; a blank one or "unknown"
      // passes on to the next.
      if (value.empty() || equalsIgnoreCase(value, "unknown")) continue;
      size_t comma = value.find(',');
      if (comma != std::string_view::npos && comma > 0)
        return std::string(trimBlanks(value.substr(0, comma)));
      return std::string(value);
    }
  }
  // Also reached when a listed proxy sent none of the three headers with a usable value.
  return req.remoteAddr;
}

}  // namespace vemo
