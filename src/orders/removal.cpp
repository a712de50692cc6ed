/*
 * Deletes orders and instalments directly in their tables, either by member through PHONE or in
 * bounded batches regardless of member.
 */
#include "orders/removal.hpp"

#include "frame/db.hpp"

namespace vemo {

namespace {

constexpr std::string_view kDeleteOrdersOfMember = "DELETE FROM ORDER_INFO WHERE PHONE=?";
constexpr std::string_view kDeletePlansOfMembersIn = "DELETE FROM ORDER_REPAY_PLAN WHERE PHONE IN (";
constexpr std::string_view kDeleteOrdersOfMembersIn = "DELETE FROM ORDER_INFO WHERE PHONE IN (";
// No ORDER BY, so which rows a batch takes is left to the server.
constexpr std::string_view kDeleteSomePlans = "DELETE FROM ORDER_REPAY_PLAN LIMIT ?";
constexpr std::string_view kDeleteSomeOrders = "DELETE FROM ORDER_INFO LIMIT ?";

}  // namespace

void ordersDeleteOfMember(const std::string& memberId) {
  db().exec(kDeleteOrdersOfMember, {memberId});
}

void ordersDeleteOfMembers(Connection& conn, const std::vector<std::string>& memberIds) {
  // Both statements hold one placeholder per ID, so one bound list serves the two.
  const SqlParams params = textParams(memberIds);
  conn.exec(withInList(kDeletePlansOfMembersIn, memberIds.size()), params);
  conn.exec(withInList(kDeleteOrdersOfMembersIn, memberIds.size()), params);
}

uint64_t instalmentsDeleteSome(int64_t limit) {
  return db().exec(kDeleteSomePlans, {limit});
}

// With 1200 rows and a limit of 500, successive calls return 500, 500, 200.
uint64_t ordersDeleteSome(int64_t limit) {
  return db().exec(kDeleteSomeOrders, {limit});
}

}  // namespace vemo
