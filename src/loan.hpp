#pragma once

#include "router.hpp"

namespace vemo {

void registerLoanRoutes(Mux& mux);

}  // namespace vemo
