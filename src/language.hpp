/*
 * Declares the call that adds the CONFIG_SYSTEM endpoints to a mux.
 */
#pragma once

#include "router.hpp"

namespace vemo {

void registerLanguageRoutes(Mux& mux);

}  // namespace vemo
