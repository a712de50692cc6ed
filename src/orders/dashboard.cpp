#include <string>
#include <vector>

#include "frame/db.hpp"
#include "frame/response.hpp"
#include "orders/handlers.hpp"

namespace vemo {

namespace orders::dashboard {

constexpr std::string_view kCountMembersToday =
    "SELECT COUNT(*) FROM MEMBER_INFO WHERE DELETED = 0 AND DATE(ADD_TIME) = CURDATE()";
constexpr std::string_view kCountOrdersToday =
    "SELECT COUNT(*) FROM ORDER_INFO WHERE DELETED = 0 AND DATE(CREATE_DATE) = CURDATE()";
constexpr std::string_view kCountMembers = "SELECT COUNT(*) FROM MEMBER_INFO WHERE DELETED = 0";
constexpr std::string_view kCountOrders = "SELECT COUNT(*) FROM ORDER_INFO WHERE DELETED = 0";
constexpr std::string_view kCountDueToday =
    "SELECT COUNT(*) FROM ORDER_REPAY_PLAN p INNER JOIN ORDER_INFO o ON p.ORDER_ID = o.ORDER_ID "
    "WHERE p.STATUS = 0 AND o.DELETED = 0 AND DATE(p.DUE_DATE) = CURDATE()";
constexpr std::string_view kCountOverdue =
    "SELECT COUNT(*) FROM ORDER_REPAY_PLAN p INNER JOIN ORDER_INFO o ON p.ORDER_ID = o.ORDER_ID "
    "WHERE p.STATUS = 0 AND o.DELETED = 0 AND p.DUE_DATE IS NOT NULL AND p.DUE_DATE < CURDATE()";
constexpr std::string_view kStatusCounts =
    "SELECT STATUS AS status, COUNT(*) AS cnt FROM ORDER_INFO WHERE DELETED = 0 GROUP BY STATUS ORDER BY "
    "STATUS";

constexpr std::string_view kOverdueBase =
    " FROM ORDER_REPAY_PLAN p INNER JOIN ORDER_INFO o ON p.ORDER_ID = o.ORDER_ID "
    "LEFT JOIN MEMBER_INFO m ON o.PHONE = m.ID "
    "WHERE p.STATUS = 0 AND o.DELETED = 0 AND p.DUE_DATE IS NOT NULL AND p.DUE_DATE < CURDATE()";
constexpr std::string_view kOverduePhoneFilter = "p.PHONE LIKE CONCAT('%', ?, '%')";
constexpr std::string_view kOverdueNameFilter =
    "(o.NAME LIKE CONCAT('%', ?, '%') OR m.NAME LIKE CONCAT('%', ?, '%'))";
constexpr std::string_view kOverdueColumns =
    "SELECT p.ID, p.ORDER_ID, p.PHONE, p.PERIOD_NO, p.AMOUNT, p.DUE_DATE, DATEDIFF(CURDATE(), p.DUE_DATE), "
    "o.NAME, m.NAME, o.STATUS";
constexpr std::string_view kOverdueOrder = " ORDER BY p.DUE_DATE ASC LIMIT ? OFFSET ?";

struct statusCount {
  std::optional<std::string> status;
  int64_t cnt = 0;
};

struct overdueRow {
  std::optional<int64_t> id;
  std::optional<std::string> orderId;
  std::optional<std::string> phone;
  std::optional<int64_t> periodNo;
  std::optional<Dec2> amount;
  std::optional<std::string> dueDate;
  std::optional<int64_t> overdueDays;
  std::optional<std::string> orderName;
  std::optional<std::string> memberName;
  std::optional<std::string> orderStatus;
};

void writeJson(JsonWriter& w, const statusCount& s) {
  w.beginObject().field("status", s.status).field("cnt", s.cnt).endObject();
}

void writeJson(JsonWriter& w, const overdueRow& r) {
  w.beginObject()
      .field("id", r.id)
      .field("orderId", r.orderId)
      .field("phone", r.phone)
      .field("periodNo", r.periodNo)
      .field("amount", r.amount)
      .field("dueDate", r.dueDate)
      .field("overdueDays", r.overdueDays)
      .field("orderName", r.orderName)
      .field("memberName", r.memberName)
      .field("orderStatus", r.orderStatus)
      .endObject();
}

std::vector<statusCount> statusCounts() {
  std::vector<statusCount> out;
  Rows rows;
  try {
    rows = db().query(kStatusCounts);
  } catch (const DbError&) {
    return out;
  }
  for (const auto& r : rows) {
    try {
      out.push_back({r.str(0), r.i64(1).value_or(0)});
    } catch (const DbError&) {
      // A row that cannot be read is left out.
    }
  }
  return out;
}

void handleStats(Request&, Response& res) {
  JsonWriter w;
  w.beginObject()
      .field("dueToday", countOrZero(kCountDueToday))
      .key("orderStatusCounts")
      .raw(encodeList(statusCounts()));
  w.field("overdue", countOrZero(kCountOverdue))
      .field("todayMembers", countOrZero(kCountMembersToday))
      .field("todayOrders", countOrZero(kCountOrdersToday))
      .field("totalMembers", countOrZero(kCountMembers))
      .field("totalOrders", countOrZero(kCountOrders))
      .endObject();
  writeData(res, 0, "SUCCESS", w.str());
}

void handleOverdue(Request& req, Response& res) {
  JsonBody body(req.body);
  Paging page = pagingFrom(body, 10);
  JsonBody param = body.object("param");
  std::string phone = jsonToStr(param.find("phone"));
  std::string name = jsonToStr(param.find("name"));

  std::string base(kOverdueBase);
  SqlParams args;
  if (!phone.empty() || !name.empty()) {
    std::vector<std::string_view> parts;
    if (!phone.empty()) {
      parts.push_back(kOverduePhoneFilter);
      args.emplace_back(phone);
    }
    if (!name.empty()) {
      parts.push_back(kOverdueNameFilter);
      args.emplace_back(name);
      args.emplace_back(name);
    }
    base += " AND (";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) base += " OR ";
      base += parts[i];
    }
    base += ")";
  }

  auto count = db().queryOne("SELECT COUNT(*) " + base, args);
  if (!count) throw DbError("no count row");
  int64_t total = count->i64(0).value_or(0);

  args.emplace_back(page.pageSize);
  args.emplace_back(page.offset());
  std::vector<overdueRow> items;
  for (const auto& r : db().query(std::string(kOverdueColumns) + base + std::string(kOverdueOrder), args)) {
    items.push_back({r.i64(0), r.str(1), r.str(2), r.i64(3), r.dec2(4), r.time(5), r.i64(6), r.str(7),
                     r.str(8), r.str(9)});
  }
  writePage(res,
            PageMeta{0, "success", total, pageCountOf(total, page.pageSize), page.pageNum, page.pageSize},
            itemsWrapper(encodeList(items)));
}

}  // namespace orders::dashboard

}  // namespace vemo
