#pragma once

#include <string>
#include <string_view>

#include "router.hpp"

namespace vemo {

// The account view, the three profile stages and the member's repayment plans.
void registerWebMemberProfileRoutes(Mux& mux);

// The form in which two names are compared: blanks (tab, line feed, carriage return, space) and ASCII
// punctuation dropped, A-Z lowered, every other character kept; an invalid UTF-8 byte becomes U+FFFD.
std::string normalizeName(std::string_view name);

}  // namespace vemo
