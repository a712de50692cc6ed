#pragma once

#include "router.hpp"

namespace vemo {

void registerAdminUserRoutes(Mux& mux);

// Start-up: with BOOTSTRAP_ADMIN_ACCOUNT and BOOTSTRAP_ADMIN_PASSWORD set and no live administrator,
// creates one (type 1, status "1").
void ensureBootstrapAdmin();

}  // namespace vemo
