#include "order_write.hpp"

namespace vemo {

void registerOrderWriteRoutes(Mux&) {}

}  // namespace vemo
