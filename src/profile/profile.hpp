#pragma once

#include <string>
#include <string_view>

#include "frame/router.hpp"

namespace vemo {

// The form in which two names are compared: blanks (tab, line feed, carriage return, space) and ASCII
// punctuation dropped, A-Z lowered, every other character kept; an invalid UTF-8 byte becomes U+FFFD.
std::string normalizeName(std::string_view name);

}  // namespace vemo
