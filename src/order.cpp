/*
 * Turns the rows of a select into order records, one for each, in order.
 */
#include "order.hpp"

namespace vemo {

std::vector<OrderInfoRow> scanOrderInfo(const Rows& rows) {
  std::vector<OrderInfoRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(orderInfoFromRow(r, true));
  return out;
}

void registerOrderRoutes(Mux&) {}

}  // namespace vemo
