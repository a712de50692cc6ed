/*
 * Runs the SQL behind an order: its record, repayment plan, contract and status words, the fee
 * settings used to price it, and the row locks around a member's money. An order is written
 * through updateOrder and insertOrder, which turn its present fields into columns and use the
 * caller's connection or, when given null, db(). ensurePlan and rebuildPlan meet in writePlan,
 * which locks the order row, checks or clears the old plan, then inserts. withLockedOrder locks
 * the member before the order, reloads the order and hands it to a callback. Functions that take a
 * Connection leave the commit to the caller, and their row locks last only as long as the
 * transaction the caller opened.
 */
#include "orders/store.hpp"

#include "frame/db.hpp"
#include "frame/response.hpp"
#include "members/store.hpp"
#include "platform/json.hpp"
#include "platform/money.hpp"
#include "platform/text.hpp"
#include "platform/timefmt.hpp"
#include "settings/day_loan.hpp"

namespace vemo {

namespace {

constexpr std::string_view kOrderTableName = "ORDER_INFO";
constexpr std::string_view kAssign = "=?";
constexpr std::string_view kWhereOrderId = " WHERE ORDER_ID=?";

constexpr std::string_view kSelectFeeRates = "SELECT FEE_RATES FROM CONFIG_LOAN WHERE L_ID='1'";
constexpr std::string_view kSelectWords =
    "SELECT TIPS_NAME, LOAN_ORDER_STATUS, LOAN_ORDER_CONTENT FROM CONFIG_ORDER_WORDS WHERE TIPS_ID=?";
// Taken first by every plan writer and by every locked change of an order: concurrent writers of one
// order queue on this row lock.
constexpr std::string_view kLockOrder = "SELECT ORDER_ID FROM ORDER_INFO WHERE ORDER_ID=? FOR UPDATE";
// A plain read after the order lock: its snapshot is taken then, so it sees a plan the previous lock
// holder committed. (A locking count would take gap locks that deadlock two writers of an order
// without a row.)
constexpr std::string_view kCountPlan = "SELECT COUNT(*) FROM ORDER_REPAY_PLAN WHERE ORDER_ID=?";
constexpr std::string_view kDeletePlan = "DELETE FROM ORDER_REPAY_PLAN WHERE ORDER_ID=?";
// A new instalment starts unpaid because STATUS is the literal 0, so eight columns take seven
// bound values. A column added here needs its value at the same position in writePlan's parameter
// list.
constexpr std::string_view kInsertPlan =
    "INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PHONE, PERIOD_NO, DEADLINE_TYPE, AMOUNT, DUE_DATE, STATUS, "
    "CREATE_TIME) VALUES (?,?,?,?,?,?,0,?)";
constexpr std::string_view kSelectPlanPeriod =
    "SELECT ID, STATUS FROM ORDER_REPAY_PLAN WHERE ORDER_ID=? AND PERIOD_NO=?";
// The status test in the update keeps the first repay date when two marks of one instalment race.
constexpr std::string_view kMarkPlanRepaid =
    "UPDATE ORDER_REPAY_PLAN SET STATUS=1, REPAY_DATE=NOW() WHERE ID=? AND (STATUS IS NULL OR STATUS<>1)";
// The savepoint name must stay the same in both statements, or the rollback finds no savepoint.
constexpr std::string_view kSavepointPlan = "SAVEPOINT plan_rebuild";
constexpr std::string_view kRollbackToPlan = "ROLLBACK TO SAVEPOINT plan_rebuild";
constexpr std::string_view kSelectContract =
    "SELECT ORDER_ID, STATUS, AGREEMENT FROM ORDER_CONTRACT WHERE ORDER_ID=?";
// Contracts are reached through the caller's own order only.
constexpr std::string_view kSelectOwnContract =
    "SELECT c.ORDER_ID, c.STATUS, c.AGREEMENT, c.SIGN "
    "FROM ORDER_CONTRACT c JOIN ORDER_INFO o ON o.ORDER_ID = c.ORDER_ID WHERE c.ORDER_ID=? AND o.PHONE=?";
// PHONE holds the member's ID (buildNewOrder stores it there), so the join matches no row for
// another member's order and the update then changes nothing without raising an error.
constexpr std::string_view kSignOwnContract =
    "UPDATE ORDER_CONTRACT c JOIN ORDER_INFO o ON o.ORDER_ID = c.ORDER_ID "
    "SET c.STATUS=1 WHERE c.ORDER_ID=? AND o.PHONE=?";
constexpr std::string_view kSelectAgreement = "SELECT AGREEMENT FROM ORDER_CONTRACT WHERE ORDER_ID=?";
constexpr std::string_view kUpdateAgreement = "UPDATE ORDER_CONTRACT SET AGREEMENT=? WHERE ORDER_ID=?";
constexpr std::string_view kLockMember = "SELECT ID FROM MEMBER_INFO WHERE ID=? FOR UPDATE";
constexpr std::string_view kSelectMemberBalForUpdate =
    "SELECT BALANCE, WITHDRAWAL FROM MEMBER_INFO WHERE ID=? FOR UPDATE";

constexpr int kMoneyScale = 2;
constexpr unsigned kDuplicateKey = 1062;
// The count includes the first run: with 3, a deadlock on attempts 1 and 2 is retried and one on
// attempt 3 reaches the caller.
constexpr int kPlanAttempts = 3;
constexpr int kLockAttempts = 3;

// The text is built once, on the first call. Its column order is that of OrderView::all(), the
// same list findOrder reads the row with, so the two must not drift apart.
const std::string& selectOrderById() {
  static const std::string sql =
      "SELECT " + selectList(OrderView::all(), false) + " FROM ORDER_INFO WHERE ORDER_ID=?";
  return sql;
}

// `cols` is taken by value because the order ID is appended to its parameters. An order with no
// present field returns early, since an UPDATE with nothing to set is not valid SQL.
void updateOrder(Connection* conn, const std::string& orderId, SelectiveColumns cols) {
  if (orderId.empty() || cols.empty()) return;
  // Appended last because the placeholder in the WHERE clause follows those of the SET list.
  cols.params().emplace_back(orderId);
  std::string sql = cols.updateSql(kOrderTableName, kAssign, kWhereOrderId);
  if (conn) {
    conn->exec(sql, cols.params());
  } else {
    db().exec(sql, cols.params());
  }
}

void insertOrder(Connection* conn, const Order& order) {
  if (order.OrderId.empty()) return;
  SelectiveColumns cols = presentColumns(order, true);
  std::string sql = cols.insertSql(kOrderTableName, ", ", ", ");
  if (conn) {
    conn->exec(sql, cols.params());
  } else {
    db().exec(sql, cols.params());
  }
}

// `withLogin` must match the flag the select was built with, because it decides whether the login
// column is expected in the row.
std::vector<OrderInfo> scanOrderInfoRows(const Rows& rows, bool withLogin) {
  std::vector<OrderInfo> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(orderInfoFromRow(r, withLogin));
  return out;
}

// Strips each leading and trailing double quote and keeps those inside. For the five characters
// "0.6" with its quotes, b is 1 and e is 3, so three characters remain: 0.6. Text made only of
// quotes gives the empty string.
std::string withoutQuotes(std::string s) {
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('"');
  return s.substr(b, e - b + 1);
}

}  // namespace

// ---- listings -----------------------------------------------------------------------------------------

std::vector<OrderInfo> scanWebOrderInfo(const Rows& rows) {
  return scanOrderInfoRows(rows, false);
}

std::vector<OrderInfo> scanOrderInfo(const Rows& rows) {
  return scanOrderInfoRows(rows, true);
}

// ---- loader and writers -------------------------------------------------------------------------------

std::optional<Order> findOrder(Connection& conn, const std::string& orderId) {
  auto rows = conn.query(selectOrderById(), {orderId});
  if (rows.empty()) return std::nullopt;
  // Fields are read by position, so the column count is checked before the first one is read.
  rows.front().expectColumns(OrderView::all().size());
  return readOrder(rows.front(), OrderView::all(), RowRead::Record);
}

std::optional<Order> findOrder(const std::string& orderId) {
  auto lease = db().acquire();
  return findOrder(*lease, orderId);
}

Order loadOrder(Connection& conn, const std::string& orderId) {
  auto order = findOrder(conn, orderId);
  // A missing row becomes a DbError, so callers that catch read errors handle an absent order in
  // the same branch.
  if (!order) throw DbError("sql: no rows in result set");
  return std::move(*order);
}

Order loadOrder(const std::string& orderId) {
  auto lease = db().acquire();
  return loadOrder(*lease, orderId);
}

void saveOrder(Connection& conn, const Order& order) {
  // The flag false leaves ORDER_ID out of the SET list; the ID goes into the WHERE clause instead.
  updateOrder(&conn, order.OrderId, presentColumns(order, false));
}

void saveOrder(const Order& order) {
  updateOrder(nullptr, order.OrderId, presentColumns(order, false));
}

void insertOrderSelective(const Order& order) {
  insertOrder(nullptr, order);
}

void insertOrderSelective(Connection& conn, const Order& order) {
  insertOrder(&conn, order);
}

// ---- settings the pricing reads -----------------------------------------------------------------------

FeeRate loanFeeRateRaw(const std::string& term) {
  FeeRate out;
  std::optional<Row> row;
  try {
    row = db().queryOne(kSelectFeeRates);
  } catch (const DbError&) {
    return out;
  }
  // No row, a NULL value, blank text and text that is not a JSON object all leave `found` false,
  // just like a read error.
  if (!row || row->size() != 1 || row->isNull(0)) return out;
  std::string text(trimBlanks(row->text(0)));
  if (text.empty()) return out;
  auto members = rawObjectMembers(text);
  if (!members) return out;
  // The loop runs on after a match, so if the term is listed twice the later entry wins.
  for (const auto& [key, raw] : *members) {
    if (key != term) continue;
    // `raw` is the value's JSON text, so a rate stored as a string still has its quotes while a
    // number has none. Both forms end up as the same text.
    out.text = withoutQuotes(std::string(trimBlanks(raw)));
    out.rate = parseDec(out.text);
    out.found = true;
  }
  return out;
}

DayLoanFee findDayLoanFee(const mpq_class& principal) {
  DayLoanFee out;
  if (!bandAmountComparable(principal)) return out;
  try {
    auto row = db().queryOne(kSelectDayLoanFeeByAmount, {centsFloor(principal), centsCeil(principal)});
    if (!row || row->size() != 2) return out;
    out.fee7 = parseDec(row->text(0));
    out.fee14 = parseDec(row->text(1));
    out.found = true;
  } catch (const DbError&) {
    // A new value is returned instead of `out`, which may already hold fee7 when reading the
    // second fee fails.
    return DayLoanFee{};
  }
  return out;
}

LoanSettings storedLoanSettings() {
  // The functions themselves are handed over, not their results, so a query runs only if the
  // pricing calls that look-up.
  return LoanSettings{loanFeeRateRaw, findDayLoanFee};
}

void recalcLoanInfo(Order& order) {
  recalcLoanInfo(order, storedLoanSettings());
}

// ---- repayment plans ----------------------------------------------------------------------------------

void writePlan(Connection& conn, const Order& order, PlanWrite mode) {
  if (order.OrderId.empty()) return;
  // Built before the lock and the delete: if this throws, the old plan is untouched and no lock
  // has been taken here.
  std::vector<Instalment> items = buildPlans(order);
  conn.query(kLockOrder, {order.OrderId});
  if (mode == PlanWrite::IfMissing) {
    auto rows = conn.query(kCountPlan, {order.OrderId});
    // The order row stays locked after this return until the caller's transaction ends.
    if (!rows.empty() && rows.front().i64(0).value_or(0) > 0) return;
  } else {
    conn.exec(kDeletePlan, {order.OrderId});
  }
  for (const auto& it : items) {
    // The order of the values follows the column list of kInsertPlan, with STATUS skipped because
    // it is a literal there.
    conn.exec(kInsertPlan, {order.OrderId, sqlParam(order.Phone), it.periodNo, it.deadlineType,
                            fmtDec(it.amount, kMoneyScale), timestamp(it.dueDate), timestamp(it.createTime)});
  }
}

void writePlan(const Order& order, PlanWrite mode) {
  if (order.OrderId.empty()) return;
  // Most views of an order find its plan: they need neither a transaction nor the order's lock.
  if (mode == PlanWrite::IfMissing) {
    auto count = db().queryOne(kCountPlan, {order.OrderId});
    if (count && count->i64(0).value_or(0) > 0) return;
  }
  // Each attempt takes its own lease and transaction. Both are destroyed while the exception
  // unwinds, so the failed attempt is rolled back before the handler decides to return, retry or
  // rethrow.
  for (int attempt = 1;; ++attempt) {
    try {
      auto lease = db().acquire();
      Transaction tx(lease);
      writePlan(*lease, order, mode);
      tx.commit();
      return;
    } catch (const DbError& e) {
      // Without an order row to lock, two first writers can still meet on the (order, period) key:
      // the loser finds the winner's plan, which is what it wanted to store.
      if (mode == PlanWrite::IfMissing && e.code() == kDuplicateKey) return;
      // A deadlock makes the database undo the whole transaction, so the retry starts again from
      // the lock and not from the statement that failed.
      if (e.code() == kErDeadlock && attempt < kPlanAttempts) continue;
      throw;
    }
  }
}

void ensurePlan(const Order& order) {
  writePlan(order, PlanWrite::IfMissing);
}

void ensurePlan(Connection& conn, const Order& order) {
  writePlan(conn, order, PlanWrite::IfMissing);
}

void rebuildPlan(Connection& conn, const Order& order) {
  writePlan(conn, order, PlanWrite::Replace);
}

void rebuildPlan(const Order& order) {
  writePlan(order, PlanWrite::Replace);
}

void deletePlan(const std::string& orderId) {
  db().exec(kDeletePlan, {orderId});
}

std::optional<PlanPeriod> findPlanPeriod(const std::string& orderId, int64_t periodNo) {
  auto row = db().queryOne(kSelectPlanPeriod, {orderId, periodNo});
  if (!row) return std::nullopt;
  // The status is optional, so a NULL column stays distinct from a status of 0.
  return PlanPeriod{row->required(0), row->str(1)};
}

void markPlanRepaid(const std::string& orderId, const std::string& planId) {
  // The order row first, as every instalment write takes it: the instalment's triggers update its counts.
  auto lease = db().acquire();
  Transaction tx(lease);
  lease->query(kLockOrder, {orderId});
  // Matches on the instalment ID alone, so `planId` must belong to `orderId`; otherwise the row
  // locked above is not the one whose instalment changes. An instalment already repaid matches no
  // row and the commit still succeeds.
  lease->exec(kMarkPlanRepaid, {planId});
  tx.commit();
}

void planSavepoint(Connection& conn) {
  conn.exec(kSavepointPlan, {});
}

void rollbackToPlanSavepoint(Connection& conn) {
  // The transaction stays open and work done before the savepoint is kept. This cannot recover
  // from a deadlock, which ends the whole transaction and its savepoints with it.
  conn.exec(kRollbackToPlan, {});
}

// ---- contracts ----------------------------------------------------------------------------------------

std::optional<OrderContractRow> findContract(const std::string& orderId) {
  auto row = db().queryOne(kSelectContract, {orderId});
  if (!row) return std::nullopt;
  // The signature is left absent because kSelectContract does not read SIGN.
  return OrderContractRow{row->required(0), row->i64(1), row->str(2), std::nullopt};
}

std::optional<OrderContractRow> findOwnContract(const std::string& orderId, const std::string& memberId) {
  auto row = db().queryOne(kSelectOwnContract, {orderId, memberId});
  if (!row) return std::nullopt;
  return OrderContractRow{row->required(0), row->i64(1), row->str(2), row->str(3)};
}

void signOwnContract(const std::string& orderId, const std::string& memberId) {
  db().exec(kSignOwnContract, {orderId, memberId});
}

void replaceInAgreement(Connection& conn, const std::string& orderId, const std::string& from,
                        const std::string& to) {
  auto rows = conn.query(kSelectAgreement, {orderId});
  // Without a contract row, or with an empty text, there is nothing to replace and no update is
  // sent.
  if (rows.empty() || rows[0].text(0).empty()) return;
  conn.exec(kUpdateAgreement, {replaceAll(rows[0].text(0), from, to), orderId});
}

// ---- status words -------------------------------------------------------------------------------------

std::optional<wordsRow> findWords(const std::string& tipsId) {
  try {
    auto row = db().queryOne(kSelectWords, {tipsId});
    if (!row) return std::nullopt;
    return wordsRow{tipsId, row->str(0), row->i64(1), row->str(2)};
  } catch (const DbError&) {
    // A read error looks like missing words, so callers carry on: buildNewOrder leaves the status
    // name and content unset, and withdrawalWords falls back to its built-in text.
    return std::nullopt;
  }
}

// ---- locks and the member's money ---------------------------------------------------------------------

std::optional<memberBal> loadMemberBal(Connection& conn, const std::string& memberId) {
  // FOR UPDATE holds the row only within a transaction, so the caller must have opened one, and
  // must save the new amounts before that same transaction commits.
  auto rows = conn.query(kSelectMemberBalForUpdate, {memberId});
  if (rows.empty()) return std::nullopt;
  return memberBal{parseDec(rows[0].text(0)), parseDec(rows[0].text(1))};
}

void saveMemberBal(Connection& conn, const std::string& memberId, const memberBal& bal) {
  // Both amounts are checked before the write, so one that is out of range leaves both columns as
  // they were.
  if (!fitsMoneyColumn(bal.balance) || !fitsMoneyColumn(bal.withdrawal)) {
    throw DbError("amount out of range for the member's money");
  }
  memberSetMoney(conn, memberId, fmtDec(bal.balance, 2), fmtDec(bal.withdrawal, 2));
}

bool lockMemberRow(Connection& conn, const std::string& memberId) {
  return !conn.query(kLockMember, {memberId}).empty();
}

namespace {

// Thrown when the locking select finds no row. With MemberAndOrder, an order missing from the
// start surfaces earlier, as loadOrder's DbError.
struct OrderNotLoaded {};

struct Locked {
  LockedOrder row;
  bool samePhone;  // false when the order moved to another member between the first look and the lock
};

// Locks the member (when asked) and then the order, and loads the order. Throws OrderNotLoaded when
// there is no such order.
Locked lockOrder(Connection& conn, const std::string& orderId, OrderLock lock) {
  std::optional<std::string> phone;
  // This first read takes no lock and only finds out which member to lock: the member must be
  // locked before the order, yet its ID is stored in the order.
  if (lock == OrderLock::MemberAndOrder) phone = loadOrder(conn, orderId).Phone;
  std::optional<memberBal> money;
  if (phone && !phone->empty()) money = loadMemberBal(conn, *phone);
  if (conn.query(kLockOrder, {orderId}).empty()) throw OrderNotLoaded{};
  // Loaded again under the lock, because the order may have changed since the first read or while
  // waiting for the row.
  Order order = loadOrder(conn, orderId);
  // If the first read named member A and the order was moved to B before the lock, A's row and
  // money are held for B's order. The flag then tells withLockedOrder to start over.
  bool samePhone = lock == OrderLock::OrderOnly || order.Phone == phone;
  return {LockedOrder{conn, std::move(order), std::move(money)}, samePhone};
}

}  // namespace

bool withLockedOrder(const std::string& orderId, OrderLock lock,
                     const std::function<void(LockedOrder&)>& change) {
  auto lease = db().acquire();
  for (int attempt = 1;; ++attempt) {
    // Reads inside the transaction see what was committed before the locks were granted.
    lease->exec(kReadCommitted, {});
    // Each attempt has its own transaction. Leaving the loop body by continue or return destroys
    // it uncommitted, which releases the locks taken so far.
    Transaction tx(lease);
    // Declared outside the try so that `change` can run after it, and filled with emplace because
    // LockedOrder holds a reference and cannot be assigned.
    std::optional<Locked> locked;
    try {
      locked.emplace(lockOrder(*lease, orderId, lock));
    } catch (const OrderNotLoaded&) {
      return false;
    } catch (const DbError& e) {
      // Deadlocks and lock timeouts are retried on attempts 1 and 2; on attempt 3, and for other
      // database errors at once, the answer is false.
      if ((e.code() == kErDeadlock || e.code() == kErLockWaitTimeout) && attempt < kLockAttempts) continue;
      return false;
    }
    if (!locked->samePhone) {
      if (attempt < kLockAttempts) continue;
      return false;
    }
    // Runs outside the try, so an exception from `change` or from the commit goes to the caller;
    // it is neither retried nor turned into false. `change` therefore runs at most once per call.
    change(locked->row);
    tx.commit();
    return true;
  }
}

}  // namespace vemo
