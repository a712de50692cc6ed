#pragma once

#include <cstddef>
#include <string_view>

#include "frame/router.hpp"

namespace vemo {

// The address syntax check: a local part of ASCII letters, digits and . _ % + -, the last at sign,
// and a domain of ASCII letters, digits, . and - with a dot that is not its first character and at
// least two characters after its last dot.
bool emailPattern(std::string_view s);

// Longest address accepted: the limit of a mail path, so every accepted address can be stored and sent to.
inline constexpr size_t kMaxEmailBytes = 254;

// What the endpoints accept as an address: the syntax check and the length limit.
bool emailAddressAcceptable(std::string_view s);

}  // namespace vemo
