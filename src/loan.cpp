#include "loan.hpp"

namespace vemo {

void registerLoanRoutes(Mux&) {}

}  // namespace vemo
