#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gmpxx.h>

#include "frame/router.hpp"
#include "orders/record.hpp"
#include "platform/json.hpp"
#include "platform/sql.hpp"

namespace vemo {

// A member's money: the balance and the amount withdrawn so far, exact.
struct memberBal {
  mpq_class balance;
  mpq_class withdrawal;
};

// What a change to status `code` does to the member's money. `principal` is the order's principal;
// `everApproved` tells whether the order is to be marked as approved once.
struct StatusMoney {
  memberBal after;
  bool everApproved = false;
};
StatusMoney statusMoneyEffect(std::string_view code, const memberBal& before, const mpq_class& principal);

// The order's principal for money moves: the stored text read exactly, 0 when absent or blank.
mpq_class orderPrincipal(const std::optional<std::string>& sumLoan);

// Amounts the money columns (DECIMAL(20,2)) can hold once rounded to cents.
bool fitsMoneyColumn(const mpq_class& amount);

// The member's money, read with a lock on the member row that lasts until the caller's transaction
// ends; nothing when the member does not exist. Every money move of a member starts here, so moves of
// one member run one after another and none works on a stale balance.
std::optional<memberBal> loadMemberBal(Connection& conn, const std::string& memberId);
// Writes both columns with two decimals. Throws DbError, also for amounts the columns cannot hold.
void saveMemberBal(Connection& conn, const std::string& memberId, const memberBal& bal);

// An order loaded inside a transaction that holds its row, and the member's row and money when asked.
struct LockedOrder {
  Connection& conn;
  OrderRow order;
  std::optional<memberBal> money;  // absent without a member (or when the member was not asked for)
};
enum class OrderLock { OrderOnly, MemberAndOrder };

// Runs `change` on the order in one transaction that locks, in this order, the member row (for
// MemberAndOrder, when the order names an existing member) and the order row, so money moves and edits
// of one order never interleave; the transaction commits when `change` returns and rolls back when it
// throws. The member always comes before the order, like the withdrawal does, so the two cannot wait on
// each other. False when the order cannot be loaded (nothing ran).
bool withLockedOrder(const std::string& orderId, OrderLock lock,
                     const std::function<void(LockedOrder&)>& change);

struct StatusChange {
  std::string msg;
  bool ok = false;
};
// Moves the order to status `code` with the status words and the money effect, in one transaction.
StatusChange doUpdateStatus(const std::string& orderId, const std::string& code,
                            const std::optional<std::string>& content);

// The status code of a batch request: a string as it is, a number truncated toward zero, any other
// value its JSON text, trimmed.
std::string batchStatusCode(const ordered_json& value);

}  // namespace vemo
