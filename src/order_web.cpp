/*
 * Creates order ids, inserts order rows and turns query rows into web order records. Both public
 * insert overloads end in one helper, which either uses the caller's connection or falls back to
 * the shared db(). The plan functions pass straight on to writePlan in its IfMissing mode.
 */
#include "order_web.hpp"

#include <cstdio>
#include <ctime>

#include "db.hpp"
#include "platform/crypto.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

// The id is 14 digits: month, day, the last five digits of the millisecond clock, then a
// five-digit random number. On 7 March, with a clock ending in 04567 and a draw of 31234, it is
// 03070456731234. The clock part repeats every 100 seconds, so within a day the random part
// separates such ids.
std::string createOrderId() {
  const int64_t millis = nowMillis();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%05lld%05lld", tm.tm_mon + 1, tm.tm_mday,
                static_cast<long long>(millis % 100000),
                static_cast<long long>(ordinaryRandomInt(10000, 99999)));
  return buf;
}

namespace {

constexpr std::string_view kOrderTable = "ORDER_INFO";

void insertOrder(Connection* conn, const OrderRow& order) {
  // An order without an id is skipped silently: no SQL runs and the caller gets no error.
  if (order.OrderId.empty()) return;
  SelectiveColumns cols = orderColumns(order, true);
  std::string sql = cols.insertSql(kOrderTable, ", ", ", ");
  if (conn) {
    conn->exec(sql, cols.params());
  } else {
    db().exec(sql, cols.params());
  }
}

}  // namespace

void insertOrderSelective(const OrderRow& order) {
  insertOrder(nullptr, order);
}

// Runs on the caller's connection, so the insert belongs to whatever transaction is open there.
void insertOrderSelective(Connection& conn, const OrderRow& order) {
  insertOrder(&conn, order);
}

void ensurePlan(const OrderRow& order) {
  writePlan(order, PlanWrite::IfMissing);
}

void ensurePlan(Connection& conn, const OrderRow& order) {
  writePlan(conn, order, PlanWrite::IfMissing);
}

std::vector<OrderInfoRow> scanWebOrderInfo(const Rows& rows) {
  std::vector<OrderInfoRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(orderInfoFromRow(r, false));
  return out;
}

void registerWebOrderRoutes(Mux&) {}

}  // namespace vemo
