/*
 * Runs each query of a member's order pages and turns the rows into records by column position.
 * The member, bank, count and channel lookups swallow DbError and answer as if nothing was found,
 * while the order, money and status functions let it reach the caller. Where a Connection pointer
 * is taken, the query runs on that connection, or through db() when it is null. Row locks serve a
 * caller only on the connection of its own open transaction.
 */
#include "orders/web_store.hpp"

#include "frame/db.hpp"
#include "orders/store.hpp"

namespace vemo {

namespace {

// readWebMember reads these columns by index, so this list, the locking one below and the
// webMember fields must keep the same order.
constexpr std::string_view kSelectWebMember =
    "SELECT ID, NAME, STATUS, DELETED, ID_INFO, BASIC_INFO, BANK_INFO, CHANNEL_CODE "
    "FROM MEMBER_INFO WHERE ID=?";
// The application and the withdrawal lock the member row: concurrent requests of one member queue here.
constexpr std::string_view kLockWebMember =
    "SELECT ID, NAME, STATUS, DELETED, ID_INFO, BASIC_INFO, BANK_INFO, CHANNEL_CODE "
    "FROM MEMBER_INFO WHERE ID=? FOR UPDATE";
constexpr std::string_view kSelectMemberBank =
    "SELECT BANK_NAME, BANK_CARD FROM MEMBER_INFO_DETAIL WHERE ID=?";
constexpr std::string_view kCountLiveOrders = "SELECT COUNT(*) FROM ORDER_INFO WHERE PHONE=? AND DELETED=0";
constexpr std::string_view kSelectChannelName =
    "SELECT CHANNEL_NAME FROM CONFIG_CHANNEL WHERE CHANNEL_CODE=?";
// The leading space matters because the text is appended to kWebOrderInfoSelect. PHONE holds the
// member's ID here, and the LEFT JOIN keeps orders whose member row is gone.
constexpr std::string_view kFromMemberOrders =
    " FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE = m.ID WHERE o.PHONE = ? AND o.DELETED = 0";
// The PHONE condition makes another member's order come back as no row.
constexpr std::string_view kFromMemberOrder =
    " FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE = m.ID WHERE o.ORDER_ID = ? AND o.PHONE = ?";
constexpr std::string_view kSelectMoney =
    "SELECT BALANCE, WITHDRAWAL, WITHDRAWAL_PWD FROM MEMBER_INFO WHERE ID=?";
// The account state is read again with the lock: a freeze or deletion during the PIN check must hold.
constexpr std::string_view kLockMoney =
    "SELECT BALANCE, WITHDRAWAL, WITHDRAWAL_PWD, STATUS, DELETED FROM MEMBER_INFO WHERE ID=? FOR UPDATE";
// Matches on the order ID alone, so the caller must already have settled whose order it is and
// that it may change.
constexpr std::string_view kSetWithdrawalStatus =
    "UPDATE ORDER_INFO SET STATUS=?, STATUS_NAME=?, STATUS_CONTENT=?, WITHDRAWAL_DATE=NOW() WHERE ORDER_ID=?";

MemberMoney moneyFromRows(const Rows& rows) {
  if (rows.empty()) throw DbError("sql: no rows in result set");
  const Row& r = rows.front();
  MemberMoney m{r.str(0), r.str(1), r.str(2), std::nullopt, std::nullopt};
  // Only kLockMoney selects five columns. After the three-column kSelectMoney, status and deleted
  // stay empty, which means not read rather than NULL in the table.
  if (r.size() == 5) {
    m.status = r.i64(3);
    m.deleted = r.i64(4);
  }
  return m;
}

}  // namespace

std::optional<webMember> readWebMember(Connection* conn, const std::string& id, bool lock) {
  if (id.empty()) return std::nullopt;
  try {
    std::string_view sql = lock ? kLockWebMember : kSelectWebMember;
    Rows rows = conn ? conn->query(sql, {id}) : db().query(sql, {id});
    if (rows.empty()) return std::nullopt;
    const Row& r = rows.front();
    return webMember{r.str(0), r.str(1), r.i64(2), r.i64(3), r.i64(4), r.i64(5), r.i64(6), r.str(7)};
  } catch (const DbError&) {
    // A failed query looks the same as an unknown member, so callers cannot tell the two apart.
    return std::nullopt;
  }
}

std::optional<webMember> loadWebMember(const std::string& id) {
  return readWebMember(nullptr, id, false);
}

MemberBank loadMemberBank(const std::string& id) {
  try {
    auto row = db().queryOne(kSelectMemberBank, {id});
    if (!row) return {};
    return {row->str(0), row->str(1)};
  } catch (const DbError&) {
    return {};
  }
}

int64_t countLiveOrders(Connection* conn, const std::string& id) {
  try {
    Rows rows = conn ? conn->query(kCountLiveOrders, {id}) : db().query(kCountLiveOrders, {id});
    // An empty result and a NULL count both become 0.
    return rows.empty() ? 0 : rows.front().i64(0).value_or(0);
  } catch (const DbError&) {
    return 0;
  }
}

std::optional<std::string> channelName(const std::string& code) {
  try {
    auto row = db().queryOne(kSelectChannelName, {code});
    // A channel row whose name is NULL also gives none.
    return row ? row->str(0) : std::nullopt;
  } catch (const DbError&) {
    return std::nullopt;
  }
}

std::vector<OrderInfo> memberOrders(Connection* conn, const std::string& memberId) {
  if (memberId.empty()) return {};
  // Joined once, on the first call, and reused by later ones.
  static const std::string sql = std::string(kWebOrderInfoSelect) + std::string(kFromMemberOrders);
  return scanWebOrderInfo(conn ? conn->query(sql, {memberId}) : db().query(sql, {memberId}));
}

std::optional<OrderInfo> memberOrder(const std::string& orderId, const std::string& memberId) {
  static const std::string sql = std::string(kWebOrderInfoSelect) + std::string(kFromMemberOrder);
  auto rows = scanWebOrderInfo(db().query(sql, {orderId, memberId}));
  if (rows.empty()) return std::nullopt;
  // front() yields an lvalue, so without the move the whole record would be copied out of the
  // local list.
  return std::move(rows.front());
}

MemberMoney readMemberMoney(const std::string& memberId) {
  return moneyFromRows(db().query(kSelectMoney, {memberId}));
}

MemberMoney lockMemberMoney(Connection& conn, const std::string& memberId) {
  return moneyFromRows(conn.query(kLockMoney, {memberId}));
}

void setOrderWithdrawing(Connection& conn, const std::string& orderId, const std::string& status,
                         const std::string& name, const std::string& content) {
  conn.exec(kSetWithdrawalStatus, {status, name, content, orderId});
}

// Reads after the member row lock see what the previous holder committed.
void readCommittedNext(Connection& conn) {
  // Affects the next transaction, so call it before that transaction is opened.
  conn.exec(kReadCommitted, {});
}

}  // namespace vemo
