/*
 * Declares registerMemberRoutes, which takes the mux by reference.
 */
#pragma once

#include "router.hpp"

namespace vemo {

void registerMemberRoutes(Mux& mux);

}  // namespace vemo
