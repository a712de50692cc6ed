#pragma once

#include <vector>

#include "order_write.hpp"
#include "platform/sql.hpp"
#include "router.hpp"

namespace vemo {

// Rows of a select of kAdminOrderInfoSelect (the back-office order listing) as records; an empty result
// gives an empty list. A row that does not convert throws DbError.
std::vector<OrderInfoRow> scanOrderInfo(const Rows& rows);

// The back-office order and repayment listings, pins and the contract view.
void registerOrderRoutes(Mux& mux);

}  // namespace vemo
