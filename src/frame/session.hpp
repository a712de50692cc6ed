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

const authInfo* authOf(const Request& req);
// "id", "type" or "token" of the attached identity; the empty text otherwise.
std::string attrStr(const Request& req, std::string_view name);

// The session token: header "token", else cookie "token".
std::string requestToken(const Request& req);

// The stored record of a session token; an incomplete body when there is none or it is not an object.
JsonBody sessionRecord(const std::string& token);

// Logout: deletes the session named by the "token" header (the cookie is not consulted); outcome ignored.
void endHeaderSession(const Request& req);

// A new session: a fresh token and the record {account, id, token, type} stored for 7 days (the
// outcome of the store is ignored, as the logins require). Returns the record.
nlohmann::json createSession(nlohmann::json account, nlohmann::json id, int64_t type);

// Session readers for handlers that look the caller up themselves: the token (header "token", else
// cookie "token") is read from Redis again.
// The session's `id`: a text as it is, a number in its shortest decimal form, anything else "".
std::string memberIdFromRequest(const Request& req);
// The session's `account` when it is a text; "system" in every other case.
std::string operatorFromRequest(const Request& req);

}  // namespace vemo
