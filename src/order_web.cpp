#include "order_web.hpp"

namespace vemo {

std::string createOrderId() {
  return "";
}

void insertOrderSelective(const OrderRow&) {}
void insertOrderSelective(Connection&, const OrderRow&) {}
void ensurePlan(const OrderRow&) {}

std::vector<OrderInfoRow> scanWebOrderInfo(const Rows&) {
  return {};
}

void registerWebOrderRoutes(Mux&) {}

}  // namespace vemo
