#include "language.hpp"

namespace vemo {

void registerLanguageRoutes(Mux&) {}

}  // namespace vemo
