#pragma once

#include <string>
#include <vector>

#include "frame/router.hpp"
#include "orders/record.hpp"
#include "platform/sql.hpp"

namespace vemo {

// Inserts one ORDER_INFO row with the present fields (ORDER_ID first, table order). Nothing without an
// ID. Throws DbError on failure (a duplicate ID included).
void insertOrderSelective(const OrderRow& order);
void insertOrderSelective(Connection& conn, const OrderRow& order);

// Stores the order's plan when it has no instalment yet, all instalments in one transaction. When two
// callers race for the same order, one stores the plan and the other finds it: no error, no second
// plan. Nothing without an ID. Throws DbError on a database failure (nothing stored) and
// Refusal{kTermOutOfRangeCode, kTermOutOfRange} for a term beyond the bound.
// Call it after the order insert is committed: it waits for the order row's lock.
void ensurePlan(const OrderRow& order);
// The same inside the caller's transaction on `conn` (the caller commits).
void ensurePlan(Connection& conn, const OrderRow& order);

// Rows of a select of kWebOrderInfoSelect (member-side listings) as records; an empty result gives an
// empty list. A row that does not convert throws DbError.
std::vector<OrderInfoRow> scanWebOrderInfo(const Rows& rows);

}  // namespace vemo
