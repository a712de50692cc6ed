#include "configcontent.hpp"

namespace vemo {

void registerConfigContentRoutes(Mux&) {}

}  // namespace vemo
