#pragma once

#include <string_view>

namespace vemo {

// One process-wide logger: standard error, each line prefixed with the local date and time.
void logLine(std::string_view text);

}  // namespace vemo
