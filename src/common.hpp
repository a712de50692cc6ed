/*
 * Declares the common registration hook; its definition adds no routes.
 */
#pragma once

#include "router.hpp"

namespace vemo {

void registerCommonRoutes(Mux& mux);

}  // namespace vemo
