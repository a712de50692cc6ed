/*
 * Declares the function that takes the Mux for web order routes.
 */
#pragma once

#include "router.hpp"

namespace vemo {

void registerWebOrderRoutes(Mux& mux);

}  // namespace vemo
