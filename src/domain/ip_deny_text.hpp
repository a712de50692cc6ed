#pragma once

// The nginx deny file of the blacklist and the commands that reload nginx, without I/O.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ip_rules.hpp"

namespace vemo {

inline constexpr std::string_view kIpbNginxFileName = "ip_blacklist.conf";

// The whole deny file for the rules read newest first: the header naming `folder` (ending with "/"),
// then the lines of every rule that is not past its expiry at `now`.
std::string ipbNginxText(std::string_view folder, const std::vector<IpBlacklistRow>& rules, std::time_t now);

// The commands that ask nginx to reload, in the order tried.
std::vector<std::vector<std::string>> ipbReloadAttempts(const std::string& nginx, bool root);

}  // namespace vemo
