#pragma once

#include "router.hpp"

namespace vemo {

void registerOrderRoutes(Mux& mux);

}  // namespace vemo
