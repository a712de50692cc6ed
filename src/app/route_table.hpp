#pragma once

#include <vector>

#include "frame/router.hpp"

namespace vemo {

// Every route of the service: path, method, who may call it, and its handler.
std::vector<Route> routeTable();

}  // namespace vemo
