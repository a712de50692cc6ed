#include "webmember.hpp"

namespace vemo {

void registerWebMemberRoutes(Mux&) {}

}  // namespace vemo
