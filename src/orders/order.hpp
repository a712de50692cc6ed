#pragma once

#include <vector>

#include "frame/router.hpp"
#include "orders/record.hpp"
#include "platform/sql.hpp"

namespace vemo {

// Rows of a select of kAdminOrderInfoSelect (the back-office order listing) as records; an empty result
// gives an empty list. A row that does not convert throws DbError.
std::vector<OrderInfoRow> scanOrderInfo(const Rows& rows);

}  // namespace vemo
