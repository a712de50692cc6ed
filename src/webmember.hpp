#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/sql.hpp"
#include "router.hpp"
#include "webmember_iploc.hpp"

namespace vemo {

// Registration, login, logout and the two phone-code endpoints.
void registerWebMemberRoutes(Mux& mux);

inline constexpr std::string_view kPhoneCodeKeyPrefix = "global:phone:code:";
inline constexpr int64_t kPhoneCodeSeconds = 900;

// Removes leading and trailing white space, Unicode white space included (a full-width blank typed
// with a phone number is still a blank).
std::string_view trimWhiteSpace(std::string_view s);

// The client address registration and login record: the first usable forwarding header, believed only
// from a trusted proxy, else the connection's address with its port; cut at the first comma and trimmed.
std::string ipRemoteHost(const Request& req);

// Six random decimal digits, stored as the phone-code record for 900 seconds (outcome ignored).
std::string generatePhoneCode(const std::string& phone);

// A new member session record {account, id, token, type}, stored for 7 days (a Redis failure is ignored).
nlohmann::json issueMemberToken(const std::string& id, int64_t type, std::optional<std::string> account);

// Records device type, address, location and the time of a registration or login; failures ignored.
void updateDeviceInfo(const std::string& id, const std::optional<std::string>& deviceType,
                      const std::string& address, const ipLocation& location);

// CONFIG_SYSTEM accessors; none reports a failure.
// The stored value; absent for no row, a NULL value or a failed query (a stored empty text is present).
std::optional<std::string> systemGetValue(const std::string& key);
// The value parsed as a signed decimal integer exactly as stored; `fallback` when absent or not a number.
int64_t systemGetInt(const std::string& key, int64_t fallback);
// Inserts the key with value and description, or updates the value of an existing key, on the caller's
// connection (and transaction). Throws DbError: a setting that was not stored is never a success.
void systemUpsert(Connection& conn, const std::string& key, const std::string& value,
                  const std::string& description);

// INITIAL_WITHDRAWAL_PWD when it holds exactly six ASCII digits; absent otherwise.
std::optional<std::string> initialWithdrawalPin();

}  // namespace vemo
