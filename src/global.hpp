#pragma once

#include "router.hpp"

namespace vemo {

void registerGlobalRoutes(Mux& mux);

// Start-up: inserts the missing global settings with their defaults.
void initGlobalConfig();

}  // namespace vemo
