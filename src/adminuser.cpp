/*
 * Defines the administrator route and start-up hooks as functions that do nothing.
 */
#include "adminuser.hpp"

namespace vemo {

void registerAdminUserRoutes(Mux&) {}

void ensureBootstrapAdmin() {}

}  // namespace vemo
