#pragma once

#include "router.hpp"

namespace vemo {

void registerWordsRoutes(Mux& mux);

}  // namespace vemo
