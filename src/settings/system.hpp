#pragma once

// The system settings (table CONFIG_SYSTEM): the only reader and writer of that table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemo {

inline constexpr std::string_view kKeyDefaultWithdrawalPwd = "DEFAULT_WITHDRAWAL_PWD";
inline constexpr std::string_view kKeyIpRegisterLimitEnabled = "IP_REGISTER_LIMIT_ENABLED";
inline constexpr std::string_view kKeyIpRegisterLimitDays = "IP_REGISTER_LIMIT_DAYS";
inline constexpr std::string_view kDescDefaultWithdrawalPwd = "新用户默认提现密码（仅对新注册用户有效）";
inline constexpr std::string_view kDescIpRegisterLimitEnabled = "同IP注册限制开关(1=开启,0=关闭)";
inline constexpr std::string_view kDescIpRegisterLimitDays = "同IP注册限制天数(0=永久,其他数字=限制天数)";
inline constexpr int64_t kDefaultIpRegisterLimitDays = 15;

inline constexpr std::string_view kKeyDefaultLanguage = "DEFAULT_LANGUAGE";

// The stored value; absent for no row, a NULL value or a failed query (a stored empty text is present).
std::optional<std::string> systemGetValue(const std::string& key);
// The value parsed as a signed decimal integer exactly as stored; `fallback` when absent or not a number.
int64_t systemGetInt(const std::string& key, int64_t fallback);
// Inserts the key with value and description, or updates the value of an existing key.
void systemUpsert(const std::string& key, const std::string& value, const std::string& description);
// Inserts the key with value and description unless a row for it exists; an existing row is never
// changed. Failures are swallowed.
void systemEnsure(std::string_view key, std::string_view value, std::string_view description);

// Start-up: inserts the missing global settings with their defaults. The default withdrawal PIN is
// seeded only from a valid INITIAL_WITHDRAWAL_PWD (initialWithdrawalPin); without one a single line is
// logged instead.
void initGlobalConfig();

// The default-PIN format: exactly six ASCII digits (the whole text, no blanks, no sign).
bool isSixDigitPin(std::string_view text);

// INITIAL_WITHDRAWAL_PWD when it holds exactly six ASCII digits; absent otherwise.
std::optional<std::string> initialWithdrawalPin();

}  // namespace vemo
