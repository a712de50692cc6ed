#include "dayloan.hpp"

namespace vemo {

void registerDayLoanRoutes(Mux&) {}

}  // namespace vemo
