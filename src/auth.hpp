#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/json.hpp"

namespace vemo {

inline constexpr std::string_view kSessionKeyPrefix = "global:login:token:";
inline constexpr int64_t kSessionSeconds = 604800;

// Paths served without a session.
bool isPublicPath(std::string_view path);
// Non-public paths that need an administrator's session.
bool isBackOfficePath(std::string_view path);

// The authentication stage: method guard, public paths, the session in Redis and, on back-office
// paths, a live administrator account. Returns true when it answered the request itself.
bool authMiddleware(Request& req, Response& res);

const authInfo* authOf(const Request& req);
// "id", "type" or "token" of the attached identity; the empty text otherwise.
std::string attrStr(const Request& req, std::string_view name);

// The session token: header "token", else cookie "token".
std::string requestToken(const Request& req);

// True when the connection comes from a peer listed in TRUSTED_PROXIES, whose forwarding headers are
// believed. Anyone else could otherwise pick the address the blacklist and the limits see.
bool fromTrustedProxy(const Request& req);

// The caller's address as the blacklist and the administrator login see it.
std::string clientIPOf(const Request& req);

// The stored record of a session token; an incomplete body when there is none or it is not an object.
JsonBody sessionRecord(const std::string& token);

}  // namespace vemo
