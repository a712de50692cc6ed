#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "router.hpp"

namespace vemo {

void registerGlobalRoutes(Mux& mux);

inline constexpr std::string_view kKeyDefaultWithdrawalPwd = "DEFAULT_WITHDRAWAL_PWD";
inline constexpr std::string_view kKeyIpRegisterLimitEnabled = "IP_REGISTER_LIMIT_ENABLED";
inline constexpr std::string_view kKeyIpRegisterLimitDays = "IP_REGISTER_LIMIT_DAYS";
inline constexpr std::string_view kDescDefaultWithdrawalPwd = "新用户默认提现密码（仅对新注册用户有效）";
inline constexpr std::string_view kDescIpRegisterLimitEnabled = "同IP注册限制开关(1=开启,0=关闭)";
inline constexpr std::string_view kDescIpRegisterLimitDays = "同IP注册限制天数(0=永久,其他数字=限制天数)";
inline constexpr int64_t kDefaultIpRegisterLimitDays = 15;

// The setting's value; a missing row, a NULL value and a failed read all give the empty text, so this
// family cannot tell a missing key from a stored empty one (systemGetValue can).
std::string cfgSystemValue(std::string_view key);

// Inserts the key with value and description unless a row for it exists; an existing row is never
// changed. Failures are swallowed.
void cfgSystemEnsure(std::string_view key, std::string_view value, std::string_view description);

// Start-up: inserts the missing global settings with their defaults. The default withdrawal PIN is
// seeded only from a valid INITIAL_WITHDRAWAL_PWD (initialWithdrawalPin); without one a single line is
// logged instead.
void initGlobalConfig();

// The default-PIN format: exactly six ASCII digits (the whole text, no blanks, no sign).
bool isSixDigitPin(std::string_view text);

}  // namespace vemo
