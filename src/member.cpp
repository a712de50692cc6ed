#include "member.hpp"

namespace vemo {

void registerMemberRoutes(Mux&) {}

}  // namespace vemo
