#pragma once

#include "router.hpp"

namespace vemo {

void registerWebMemberRoutes(Mux& mux);

}  // namespace vemo
