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

// Six random decimal digits, stored as the phone-code record for 900 seconds (outcome ignored).
std::string generatePhoneCode(const std::string& phone);

// A new member session record {account, id, token, type}, stored for 7 days (a Redis failure is ignored).
nlohmann::json issueMemberToken(const std::string& id, int64_t type, std::optional<std::string> account);

// Records device type, address, location and the time of a registration or login; failures ignored.
void updateDeviceInfo(const std::string& id, const std::optional<std::string>& deviceType,
                      const std::string& address, const ipLocation& location);

}  // namespace vemo
