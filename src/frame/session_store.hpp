#pragma once

// Sessions by kind, and the per-account index that lets a change of the account end its sessions.
//
// The stored record keeps its four keys (`account`, `id`, `token`, `type`) and gains a fifth, `kind`:
// "admin" for the administrator login, "member" for the member logins. Only "admin" passes the
// back-office check; a record without `kind` (stored before kinds existed) never does. Every session is
// also listed under its account ("global:login:sessions:<kind>:<id>", a set of tokens that lives as long
// as the newest of them), so that disabling, deleting or a password change can delete them all.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/json.hpp"

namespace vemo {

enum class SessionKind { Member, Admin };

inline constexpr std::string_view kSessionIndexPrefix = "global:login:sessions:";
// When the account's sessions were last ended (Redis clock, microseconds since the epoch).
inline constexpr std::string_view kSessionsEndedPrefix = "global:login:ended:";

// True only for a record the administrator login wrote. Member records, records without `kind` and
// records of any other shape are never back-office sessions, whatever their `id`.
bool isAdminSession(const JsonBody& record);

// The index of an account's sessions, exact bytes of the id.
std::string sessionIndexKey(SessionKind kind, std::string_view id);

// Stores a new session for 7 days and lists it under its account. Returns the record as the logins
// answer it (keys `account`, `id`, `token`, `type`), or none when it was not stored: Redis failed, or
// the account's sessions were ended after `loginStartMicros` (the Redis clock when the login began, so
// a login that read the account before a password change cannot outlive the change).
std::optional<nlohmann::json> storeSession(SessionKind kind, nlohmann::json account,
                                           const std::optional<std::string>& id, int64_t type,
                                           std::optional<int64_t> loginStartMicros);

// Ends every session of the account except `keepToken` (empty: none kept), and refuses sessions of
// logins that began before now. False when Redis failed; nothing was ended then.
bool endAccountSessions(SessionKind kind, std::string_view id, std::string_view keepToken);

// Logout: ends the session named by the "token" header, else the "token" cookie. False when Redis
// failed. A request without a token has nothing to end (true).
bool endRequestSession(const Request& req);

}  // namespace vemo
