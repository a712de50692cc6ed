/*
 * Declares the function that adds the promotion settings routes.
 */
#pragma once

#include "router.hpp"

namespace vemo {

void registerConfigContentRoutes(Mux& mux);

}  // namespace vemo
