#include "order_web.hpp"

namespace vemo {

void registerWebOrderRoutes(Mux&) {}

}  // namespace vemo
