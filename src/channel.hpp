/*
 * Declares the channel registration hook; its definition adds no routes.
 */
#pragma once

#include "router.hpp"

namespace vemo {

void registerChannelRoutes(Mux& mux);

}  // namespace vemo
