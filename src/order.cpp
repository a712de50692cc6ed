#include "order.hpp"

namespace vemo {

std::vector<OrderInfoRow> scanOrderInfo(const Rows&) {
  return {};
}

void registerOrderRoutes(Mux&) {}

}  // namespace vemo
