/*
 * Declares the function that takes the Mux for order write routes.
 */
#pragma once

#include "router.hpp"

namespace vemo {

void registerOrderWriteRoutes(Mux& mux);

}  // namespace vemo
