#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmpxx.h>

#include "domain/loan.hpp"
#include "domain/status_money.hpp"
#include "orders/model.hpp"
#include "platform/sql.hpp"

namespace vemo {

// The order area's statements: the order record, its plan, the settings its pricing reads, the status
// words, and the locks every money move and edit takes.

// ---- listings -----------------------------------------------------------------------------------------

// The select list of the member-side order listings, over "ORDER_INFO o LEFT JOIN MEMBER_INFO m"; read
// with `scanWebOrderInfo`.
inline const std::string kWebOrderInfoSelect = orderInfoSelect(false);
// The same with the member's last login: the back-office listing, read with `scanOrderInfo`.
inline const std::string kAdminOrderInfoSelect = orderInfoSelect(true);

// Rows of those selects as records; an empty result gives an empty list. A row that does not convert
// throws DbError.
std::vector<OrderInfo> scanWebOrderInfo(const Rows& rows);
std::vector<OrderInfo> scanOrderInfo(const Rows& rows);

// ---- loader and writers -------------------------------------------------------------------------------

// The order with that ID, deleted or not. No row throws DbError (like any read error).
Order loadOrder(const std::string& orderId);
// The same on a leased connection, for callers inside a transaction.
Order loadOrder(Connection& conn, const std::string& orderId);

// The order with that ID, or none when there is no such row. Throws DbError on a read error.
std::optional<Order> findOrder(const std::string& orderId);
std::optional<Order> findOrder(Connection& conn, const std::string& orderId);

// Updates, by ORDER_ID, every column whose field is present (all but ORDER_ID). Does nothing without an
// ID or without a present field. Throws DbError on failure.
void saveOrder(const Order& order);
void saveOrder(Connection& conn, const Order& order);

// Inserts one ORDER_INFO row with the present fields (ORDER_ID first, table order). Nothing without an
// ID. Throws DbError on failure (a duplicate ID included).
void insertOrderSelective(const Order& order);
void insertOrderSelective(Connection& conn, const Order& order);

// ---- settings the pricing reads -----------------------------------------------------------------------

// The fee rate configured for the term (the key exactly as given). Any read or parse failure is "not
// found".
FeeRate loanFeeRateRaw(const std::string& term);

// The day-loan fees of the band holding the principal; not found without a band or on a read error.
DayLoanFee findDayLoanFee(const mpq_class& principal);

// Both look-ups, each read when asked.
LoanSettings storedLoanSettings();

// Prices the order with the stored settings (recalcLoanInfo).
void recalcLoanInfo(Order& order);

// ---- repayment plans ----------------------------------------------------------------------------------

// The plan writer behind ensurePlan and rebuildPlan. It first locks the order row, so all plan writers
// of one order run one after the other; IfMissing then stores the plan only when the order has no
// instalment, Replace deletes the instalments and stores the plan. The first form runs in a
// transaction of its own (a deadlock victim is run again); the second inside the caller's.
enum class PlanWrite { IfMissing, Replace };
void writePlan(const Order& order, PlanWrite mode);
void writePlan(Connection& conn, const Order& order, PlanWrite mode);

// Stores the order's plan when it has no instalment yet, all instalments in one transaction. When two
// callers race for the same order, one stores the plan and the other finds it: no error, no second
// plan. Nothing without an ID. Throws DbError on a database failure (nothing stored) and
// Refusal{kTermOutOfRangeCode, kTermOutOfRange} for a term beyond the bound.
// Call it after the order insert is committed: it waits for the order row's lock.
void ensurePlan(const Order& order);
// The same inside the caller's transaction on `conn` (the caller commits).
void ensurePlan(Connection& conn, const Order& order);

// Replaces the order's instalments (all unpaid again) in one transaction; concurrent rebuilds of one
// order run one after the other. Throws DbError (nothing changed) and the term Refusal.
void rebuildPlan(const Order& order);
// The same inside the caller's transaction on `conn` (the caller commits).
void rebuildPlan(Connection& conn, const Order& order);

// Deletes the order's instalments. Throws DbError.
void deletePlan(const std::string& orderId);

// The instalment of that period: its ID and status; none without one. Throws DbError.
struct PlanPeriod {
  std::string id;
  std::optional<std::string> status;
};
std::optional<PlanPeriod> findPlanPeriod(const std::string& orderId, int64_t periodNo);

// Marks the instalment repaid now unless it already is (the first repay date stays), with its order's row
// locked first. Throws DbError.
void markPlanRepaid(const std::string& orderId, const std::string& planId);

// A savepoint inside the caller's transaction that a failed plan rebuild rolls back to, so the edit
// before it stands.
void planSavepoint(Connection& conn);
void rollbackToPlanSavepoint(Connection& conn);

// ---- contracts ----------------------------------------------------------------------------------------

// The contract of any order without its signature; none without one. Throws DbError.
std::optional<OrderContractRow> findContract(const std::string& orderId);

// The contract of the member's own order, signature included; none when there is none or the order is
// another member's. Throws DbError.
std::optional<OrderContractRow> findOwnContract(const std::string& orderId, const std::string& memberId);

// Signs the contract of the member's own order; another member's order is left alone. Throws DbError.
void signOwnContract(const std::string& orderId, const std::string& memberId);

// Every occurrence of `from` in the order's contract text replaced by `to`; nothing without a text.
// Throws DbError.
void replaceInAgreement(Connection& conn, const std::string& orderId, const std::string& from,
                        const std::string& to);

// ---- status words -------------------------------------------------------------------------------------

// The words of a status code, deleted words included; none for no row or a read error.
std::optional<wordsRow> findWords(const std::string& tipsId);

// ---- locks and the member's money ---------------------------------------------------------------------

// The member's money, read with a lock on the member row that lasts until the caller's transaction
// ends; nothing when the member does not exist. Every money move of a member starts here, so moves of
// one member run one after another and none works on a stale balance.
std::optional<memberBal> loadMemberBal(Connection& conn, const std::string& memberId);
// Writes both columns with two decimals. Throws DbError, also for amounts the columns cannot hold.
void saveMemberBal(Connection& conn, const std::string& memberId, const memberBal& bal);

// Locks the member row until the caller's transaction ends; false when there is no such member.
// Throws DbError.
bool lockMemberRow(Connection& conn, const std::string& memberId);

// An order loaded inside a transaction that holds its row, and the member's row and money when asked.
struct LockedOrder {
  Connection& conn;
  Order order;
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

}  // namespace vemo
