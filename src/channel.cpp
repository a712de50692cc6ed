#include "channel.hpp"

namespace vemo {

void registerChannelRoutes(Mux&) {}

}  // namespace vemo
