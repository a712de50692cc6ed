/*
 * Declares the day loan registration hook; its definition adds no routes.
 */
#pragma once

#include "router.hpp"

namespace vemo {

void registerDayLoanRoutes(Mux& mux);

}  // namespace vemo
