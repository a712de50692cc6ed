/*
 * Both functions do nothing here: no route is registered and no setting written.
 */
#include "global.hpp"

namespace vemo {

void registerGlobalRoutes(Mux&) {}

void initGlobalConfig() {}

}  // namespace vemo
