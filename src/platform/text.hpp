#pragma once

#include <string>
#include <string_view>

namespace vemo {

// Without the leading and trailing ASCII blanks (space, tab, line feed, carriage return, vertical tab,
// form feed).
std::string_view trimBlanks(std::string_view s);

// Removes leading and trailing white space, Unicode white space included (a full-width blank typed
// with a phone number is still a blank).
std::string_view trimWhiteSpace(std::string_view s);

// Every occurrence of `from` in `text` replaced by `to`; `from` must not be empty.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

}  // namespace vemo
