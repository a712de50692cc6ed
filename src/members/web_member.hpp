#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/router.hpp"
#include "members/iploc.hpp"
#include "platform/http.hpp"

namespace vemo {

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

}  // namespace vemo
