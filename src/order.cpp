#include "order.hpp"

namespace vemo {

void registerOrderRoutes(Mux&) {}

}  // namespace vemo
