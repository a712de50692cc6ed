#include "orders/dashboard_store.hpp"

#include <string_view>

#include "frame/db.hpp"
#include "orders/search.hpp"

namespace vemo {

namespace {

// Day figures compare the time with the day's range, so an index finds the day's rows; the totals and
// the instalment figures are the kept figures of schema/004_scale.sql (instalments of live orders only).
constexpr std::string_view kCountMembersToday =
    "SELECT COUNT(*) FROM MEMBER_INFO WHERE DELETED = 0 AND ADD_TIME >= CURDATE() AND "
    "ADD_TIME < CURDATE() + INTERVAL 1 DAY";
constexpr std::string_view kCountOrdersToday =
    "SELECT COUNT(*) FROM ORDER_INFO WHERE DELETED = 0 AND CREATE_DATE >= CURDATE() AND "
    "CREATE_DATE < CURDATE() + INTERVAL 1 DAY";
constexpr std::string_view kCountMembers = "SELECT COUNT(*) FROM MEMBER_INFO WHERE DELETED = 0";
constexpr std::string_view kCountOrders =
    "SELECT CAST(COALESCE(SUM(ORDERS), 0) AS SIGNED) FROM ORDER_FIGURES";
constexpr std::string_view kCountDueToday =
    "SELECT CAST(COALESCE(SUM(PLANS), 0) AS SIGNED) FROM PLAN_FIGURES WHERE ORDER_STATE = 0 AND STATUS_NULL "
    "= 0 "
    "AND STATUS = 0 AND DUE_NULL = 0 AND DUE_DAY = CURDATE()";
constexpr std::string_view kCountOverdue =
    "SELECT CAST(COALESCE(SUM(PLANS), 0) AS SIGNED) FROM PLAN_FIGURES WHERE ORDER_STATE = 0 AND STATUS_NULL "
    "= 0 "
    "AND STATUS = 0 AND DUE_NULL = 0 AND DUE_DAY < CURDATE()";
constexpr std::string_view kStatusCounts =
    "SELECT IF(STATUS_NULL = 1, NULL, STATUS) AS status, CAST(SUM(ORDERS) AS SIGNED) AS cnt FROM "
    "ORDER_FIGURES "
    "GROUP BY STATUS_NULL, STATUS HAVING SUM(ORDERS) <> 0 ORDER BY STATUS_NULL DESC, STATUS";

// The overdue page takes its keys through the (status, due date) index first; a member's name is
// matched through the members whose name contains the text (the member join is on its key).
// Each instalment's order is looked up in its narrow (ID, DELETED) index unless the name filter needs
// the order's row.
constexpr std::string_view kOverdueKeysSelect = "SELECT p.ID, p.DUE_DATE";
// The (status, due date) index that also holds the phone, so a phone filter reads no instalment row.
constexpr std::string_view kOverdueKeysFrom =
    " FROM ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_OVERDUE) INNER JOIN ORDER_INFO o ";
constexpr std::string_view kOrderFlagIndex = "FORCE INDEX (IDX_ORDER_INFO_ID_DELETED) ";
constexpr std::string_view kOverdueKeysWhere =
    "ON p.ORDER_ID = o.ORDER_ID WHERE p.STATUS = 0 AND o.DELETED = 0 AND p.DUE_DATE IS NOT NULL AND "
    "p.DUE_DATE < CURDATE()";
constexpr std::string_view kOverdueKeysName =
    "(o.NAME LIKE CONCAT('%', ?, '%') OR o.PHONE IN (SELECT m.ID FROM MEMBER_INFO m WHERE m.NAME LIKE "
    "CONCAT('%', ?, '%')))";
// The same for the candidate instalments: each one's member is read by its key, not the named members
// all over again for each instalment.
constexpr std::string_view kOverdueKeysCandidateName =
    "(o.NAME LIKE CONCAT('%', ?, '%') OR EXISTS (SELECT 1 FROM MEMBER_INFO m WHERE m.ID = o.PHONE AND m.NAME "
    "LIKE CONCAT('%', ?, '%')))";
constexpr std::string_view kCandidatePhones = "JOIN ORDER_REPAY_PLAN p2 ON p2.PHONE = j.V";
constexpr std::string_view kCandidateNames =
    "JOIN ORDER_INFO o2 ON o2.NAME = j.V JOIN ORDER_REPAY_PLAN p2 ON p2.ORDER_ID = o2.ORDER_ID";
constexpr std::string_view kCandidateMembers =
    "JOIN MEMBER_INFO m ON m.NAME = j.V JOIN ORDER_INFO o2 ON o2.PHONE = m.ID JOIN ORDER_REPAY_PLAN p2 ON "
    "p2.ORDER_ID = o2.ORDER_ID";
constexpr std::string_view kOverdueKeysOrder = " ORDER BY p.DUE_DATE ASC, p.ID ASC LIMIT ? OFFSET ?";
constexpr std::string_view kOverduePhoneFilter = "p.PHONE LIKE CONCAT('%', ?, '%')";
constexpr std::string_view kOverduePage =
    "SELECT p.ID, p.ORDER_ID, p.PHONE, p.PERIOD_NO, p.AMOUNT, p.DUE_DATE, DATEDIFF(CURDATE(), p.DUE_DATE), "
    "o.NAME, m.NAME, o.STATUS FROM ORDER_REPAY_PLAN p JOIN k ON p.ID = k.ID "
    "INNER JOIN ORDER_INFO o ON p.ORDER_ID = o.ORDER_ID LEFT JOIN MEMBER_INFO m ON o.PHONE = m.ID "
    "ORDER BY k.DUE_DATE ASC, k.ID ASC";

// A figure that cannot be read fails the whole answer: a figure shown as 0 would be a wrong one.
int64_t countFigure(std::string_view sql) {
  auto row = db().queryOne(sql);
  if (!row) throw DbError("no count row");
  return row->i64(0).value_or(0);
}

std::vector<statusCount> statusCounts() {
  std::vector<statusCount> out;
  for (const auto& r : db().query(kStatusCounts)) out.push_back({r.str(0), r.i64(1).value_or(0)});
  return out;
}

}  // namespace

DashboardFigures dashboardFigures() {
  DashboardFigures f;
  f.dueToday = countFigure(kCountDueToday);
  f.orderStatusCounts = statusCounts();
  f.overdue = countFigure(kCountOverdue);
  f.todayMembers = countFigure(kCountMembersToday);
  f.todayOrders = countFigure(kCountOrdersToday);
  f.totalMembers = countFigure(kCountMembers);
  f.totalOrders = countFigure(kCountOrders);
  return f;
}

OverduePage overduePage(const std::string& phone, const std::string& name, int64_t pageSize, int64_t offset) {
  std::string filter;
  SqlParams args;
  std::string source(kOverdueKeysFrom);
  if (!phone.empty() || !name.empty()) {
    // The kept grams' candidates, when every filter given has them: the instalments of the matching
    // phones, of the orders of the matching names and of the orders of the members of those names.
    std::optional<std::string> phones;
    std::optional<std::string> names;
    const bool narrowed =
        (phone.empty() || (phones = orders::search::matchingValues(orders::search::Kind::phone, phone))) &&
        (name.empty() || ((names = orders::search::matchingValues(orders::search::Kind::name, name)) &&
                          orders::search::fewMemberOrders(*names)));
    if (narrowed) {
      std::string keys;
      auto part = [&](std::string_view joins, const std::string& values) {
        keys += keys.empty() ? "(" : " UNION ";
        keys += "SELECT DISTINCT p2.ID FROM " + std::string(orders::search::kValueTable) + " " +
                std::string(joins);
        args.emplace_back(values);
      };
      if (phones) part(kCandidatePhones, *phones);
      if (names) {
        part(kCandidateNames, *names);
        part(kCandidateMembers, *names);
      }
      source = " FROM " + keys + ") c JOIN ORDER_REPAY_PLAN p ON p.ID = c.ID INNER JOIN ORDER_INFO o ";
    }
    std::vector<std::string_view> parts;
    if (!phone.empty()) {
      parts.push_back(kOverduePhoneFilter);
      args.emplace_back(phone);
    }
    if (!name.empty()) {
      parts.push_back(narrowed && names ? kOverdueKeysCandidateName : kOverdueKeysName);
      args.emplace_back(name);
      args.emplace_back(name);
    }
    filter = " AND (";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) filter += " OR ";
      filter += parts[i];
    }
    filter += ")";
  }

  const std::string keysFrom =
      source + std::string(name.empty() ? kOrderFlagIndex : "") + std::string(kOverdueKeysWhere);
  int64_t total = filter.empty() ? countFigure(kCountOverdue) : [&] {
    auto count = db().queryOne("SELECT COUNT(*)" + keysFrom + filter, args);
    if (!count) throw DbError("no count row");
    return count->i64(0).value_or(0);
  }();

  args.emplace_back(pageSize);
  args.emplace_back(offset);
  OverduePage out{total, {}};
  const std::string sql = "WITH k AS (" + std::string(kOverdueKeysSelect) + keysFrom + filter +
                          std::string(kOverdueKeysOrder) + ") " + std::string(kOverduePage);
  for (const auto& r : db().query(sql, args)) {
    out.rows.push_back({r.i64(0), r.str(1), r.str(2), r.i64(3), r.dec2(4), r.time(5), r.i64(6), r.str(7),
                        r.str(8), r.str(9)});
  }
  return out;
}

}  // namespace vemo
