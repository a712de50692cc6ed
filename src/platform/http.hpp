#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <utility>
#include <vector>
#include "platform/text.hpp"

namespace vemo {

struct AdminUserRow;

// The identity the authentication stage attaches to a request.
struct authInfo {
  std::string ID;
  std::string Type;
  std::string Token;
  // On back-office paths, the live administrator account the session was checked against, so that
  // handlers needing the caller's account do not read it a second time.
  std::shared_ptr<const AdminUserRow> admin = nullptr;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;    // the request target as received
  std::string path;      // percent-decoded path
  std::string rawQuery;  // the query text after '?', still encoded
  HeaderList headers;
  std::string body;
  std::string remoteAddr;  // "address:port" of the connection ("[v6]:port" for IPv6)
  std::string peerIp;      // the connection's address alone
  std::optional<authInfo> auth;

  // First value of a header (names compare without regard to case), or the empty text.
  std::string_view header(std::string_view name) const;
  // Value of a cookie from the Cookie headers, or the empty text.
  std::string cookie(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;

  void setHeader(std::string_view name, std::string_view value);  // replaces earlier values
  void addHeader(std::string_view name, std::string_view value);
  std::string_view header(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The whole text as a signed decimal 64-bit integer (an optional leading + or -), or nullopt.
std::optional<int64_t> parseInt64(std::string_view s);

// Decodes %XX escapes; '+' becomes a blank only when plusAsSpace. Nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

// Parses "a=1&b=2" form text; pairs in order. Malformed escapes skip that pair.
std::vector<std::pair<std::string, std::string>> parseUrlEncoded(std::string_view text);

// The canonical form of a request path: repeated slashes folded, "." and ".." resolved, a trailing
// slash kept, always rooted.
std::string cleanPath(std::string_view path);

}  // namespace vemo
