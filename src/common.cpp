#include "common.hpp"

namespace vemo {

void registerCommonRoutes(Mux&) {}

}  // namespace vemo
