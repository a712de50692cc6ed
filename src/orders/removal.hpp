#pragma once

// Removal of orders with their instalments, for the routes that remove members (src/removal). Orders
// are found by their member (the PHONE column holds the member's ID). Each throws DbError on failure.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sql.hpp"

namespace vemo {

// The member's orders; their instalments stay.
void ordersDeleteOfMember(const std::string& memberId);
// The members' instalments, then their orders, inside the caller's transaction.
void ordersDeleteOfMembers(Connection& conn, const std::vector<std::string>& memberIds);
// At most `limit` rows, in a transaction of their own; the number removed.
uint64_t instalmentsDeleteSome(int64_t limit);
uint64_t ordersDeleteSome(int64_t limit);

}  // namespace vemo
