#include "orders/list.hpp"

#include <array>
#include <utility>

#include "frame/db.hpp"
#include "frame/redis.hpp"
#include "frame/response.hpp"
#include "orders/order.hpp"

namespace vemo {

namespace orders::listing {

constexpr std::string_view kOrdersFrom = "ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE=m.ID ";
constexpr std::string_view kCountOrders =
    "SELECT COUNT(*) FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE=m.ID ";
constexpr std::string_view kOrdersOrder = " ORDER BY o.CREATE_DATE desc LIMIT ? OFFSET ?";

constexpr std::string_view kCountRepayPlans =
    "SELECT COUNT(*) FROM ORDER_REPAY_PLAN p LEFT JOIN ORDER_INFO o ON p.ORDER_ID=o.ORDER_ID ";
constexpr std::string_view kSelectRepayPlans =
    "SELECT p.ID, p.ORDER_ID, p.PHONE, p.PERIOD_NO, p.DEADLINE_TYPE, p.AMOUNT, p.DUE_DATE, p.STATUS, "
    "p.REPAY_DATE, p.CREATE_TIME,\n  o.NAME, o.SUM_LOAN, o.LOAN_DEADLINE, o.REPAYMENT_AMOUNT FROM "
    "ORDER_REPAY_PLAN p LEFT JOIN ORDER_INFO o ON p.ORDER_ID=o.ORDER_ID ";
constexpr std::string_view kRepayPlansOrder =
    " ORDER BY p.CREATE_TIME desc, p.PERIOD_NO asc LIMIT ? OFFSET ?";

// The repayment summary lists one row per order that has instalments. Its page is chosen on the orders
// alone (newest first, pinned ones before) and only the instalments of those orders are aggregated, so
// a page costs a few index look-ups instead of grouping every instalment of the book and sorting the
// groups. The conditions touch order columns only, so the rows, figures and count are those of grouping
// all instalments by order.
constexpr std::string_view kHasPlan =
    " AND EXISTS (SELECT 1 FROM ORDER_REPAY_PLAN p WHERE p.ORDER_ID=o.ORDER_ID)";
constexpr std::string_view kCountRepayOrders = "SELECT COUNT(*) FROM ORDER_INFO o ";
constexpr std::string_view kSelectRepayOrdersHead =
    "SELECT o.ORDER_ID, o.PHONE, o.NAME, o.SUM_LOAN, o.LOAN_DEADLINE, o.DEADLINE_TYPE, o.REPAYMENT_AMOUNT, "
    "count(p.PERIOD_NO) as TOTAL_PERIODS, sum(case when p.STATUS = 1 then 1 else 0 end) as PAID_COUNT, "
    "MIN(CASE WHEN COALESCE(p.STATUS,0) <> 1 THEN p.DUE_DATE END) as NEXT_DUE_DATE, "
    "MAX(CASE WHEN p.STATUS = 1 THEN p.REPAY_DATE END) as LAST_REPAY_DATE, "
    "DATEDIFF(CURDATE(), MIN(CASE WHEN p.STATUS = 0 AND p.DUE_DATE < CURDATE() THEN p.DUE_DATE END)) as "
    "OVERDUE_DAYS FROM (SELECT o.ORDER_ID, o.PHONE, o.NAME, o.SUM_LOAN, o.LOAN_DEADLINE, o.DEADLINE_TYPE, "
    "o.REPAYMENT_AMOUNT, o.CREATE_DATE FROM ORDER_INFO o ";
constexpr std::string_view kRepayOrdersPage = " ORDER BY ";
constexpr std::string_view kRepayOrdersPageTail = "o.CREATE_DATE desc LIMIT ? OFFSET ?) o ";
constexpr std::string_view kRepayOrdersGroup =
    "INNER JOIN ORDER_REPAY_PLAN p ON p.ORDER_ID=o.ORDER_ID GROUP BY o.ORDER_ID, o.PHONE, o.NAME, "
    "o.SUM_LOAN, "
    "o.LOAN_DEADLINE, o.DEADLINE_TYPE, o.REPAYMENT_AMOUNT ORDER BY ";
constexpr std::string_view kRepayOrdersGroupTail = "o.CREATE_DATE desc";

// An unpaid instalment due on the database's current date. The due date is compared as a range, not
// through DATE(), so the (STATUS, DUE_DATE) index finds the day's instalments.
constexpr std::string_view kDueTodayCondition =
    "EXISTS (SELECT 1 FROM ORDER_REPAY_PLAN p2 WHERE p2.ORDER_ID = o.ORDER_ID AND p2.STATUS = 0 AND "
    "p2.DUE_DATE >= CURDATE() AND p2.DUE_DATE < CURDATE() + INTERVAL 1 DAY)";

constexpr std::string_view kListOk = "success";
constexpr std::string_view kOrderIdRequired = "orderId required";
constexpr int64_t kDefaultPageSize = 10;
constexpr size_t kRepayPlanColumns = 14;
constexpr size_t kRepayOrderColumns = 12;

std::string contains(const std::string& value) {
  return "%" + value + "%";
}

// Conditions joined with " AND " after "WHERE ", with their values in the same order.
class Conditions {
 public:
  Conditions& add(std::string_view condition, SqlParams values = {}) {
    parts_.emplace_back(condition);
    for (auto& v : values) params_.push_back(std::move(v));
    return *this;
  }
  // "(phone OR name)" of the alternatives that have a value; nothing when neither has one.
  Conditions& addPhoneOrName(const orderPageReq& req, std::string_view phoneCondition,
                             std::string_view nameCondition, int nameValues) {
    if (req.phone.empty() && req.name.empty()) return *this;
    std::string alt = "(";
    SqlParams values;
    if (!req.phone.empty()) {
      alt += phoneCondition;
      values.push_back(contains(req.phone));
    }
    if (!req.name.empty()) {
      if (!req.phone.empty()) alt += " OR ";
      alt += nameCondition;
      for (int i = 0; i < nameValues; ++i) values.push_back(contains(req.name));
    }
    alt += ")";
    return add(alt, std::move(values));
  }
  ListFilter build() && {
    std::string where = "WHERE ";
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (i) where += " AND ";
      where += parts_[i];
    }
    return {std::move(where), std::move(params_)};
  }

 private:
  std::vector<std::string> parts_;
  SqlParams params_;
};

}  // namespace orders::listing

orderPageReq orderPageReqFromJson(std::string_view bodyText) {
  JsonBody body(bodyText);
  orderPageReq req;
  req.pageNum = body.i64("pageNum").value_or(0);
  req.pageSize = body.i64("pageSize").value_or(0);
  if (const auto* p = body.find("param"); p && p->is_object()) req.param = *p;
  req.phone = body.str("phone").value_or("");
  req.name = body.str("name").value_or("");
  req.orderId = body.str("orderId").value_or("");
  req.status = body.str("status").value_or("");
  req.channelCode = body.str("channelCode").value_or("");
  req.startTime = body.str("startTime").value_or("");
  req.endTime = body.str("endTime").value_or("");
  req.dueToday = body.str("dueToday").value_or("");
  return req;
}

void mergeParam(orderPageReq& req) {
  const std::array<std::pair<std::string_view, std::string*>, 8> filters = {{
      {"phone", &req.phone},
      {"name", &req.name},
      {"orderId", &req.orderId},
      {"status", &req.status},
      {"channelCode", &req.channelCode},
      {"startTime", &req.startTime},
      {"endTime", &req.endTime},
      {"dueToday", &req.dueToday},
  }};
  if (!req.param.is_object()) return;
  for (const auto& [key, target] : filters) {
    if (!target->empty()) continue;
    auto it = req.param.find(key);
    if (it != req.param.end() && it->is_string()) *target = it->get<std::string>();
  }
}

ListFilter orderListFilter(const orderPageReq& req) {
  orders::listing::Conditions c;
  c.add("o.DELETED = 0");
  c.addPhoneOrName(req, "o.PHONE like ?", "(o.NAME like ? OR m.NAME like ?)", 2);
  if (!req.status.empty()) c.add("o.STATUS = ?", {req.status});
  if (!req.channelCode.empty()) c.add("o.CHANNEL_CODE = ?", {req.channelCode});
  if (!req.startTime.empty()) c.add("o.CREATE_DATE >= ?", {req.startTime});
  if (!req.endTime.empty()) c.add("? >= o.CREATE_DATE", {req.endTime});
  return std::move(c).build();
}

ListFilter repayPlanListFilter(const orderPageReq& req) {
  orders::listing::Conditions c;
  c.add("1 = 1");
  if (!req.phone.empty()) c.add("p.PHONE like ?", {orders::listing::contains(req.phone)});
  if (!req.name.empty()) c.add("o.NAME like ?", {orders::listing::contains(req.name)});
  if (!req.orderId.empty()) c.add("p.ORDER_ID like ?", {orders::listing::contains(req.orderId)});
  if (!req.status.empty()) c.add("p.STATUS = ?", {req.status});
  c.add("(o.DELETED is null or o.DELETED = 0)");
  return std::move(c).build();
}

ListFilter repayPlanOrderFilter(const orderPageReq& req) {
  orders::listing::Conditions c;
  c.add("1 = 1");
  c.addPhoneOrName(req, "o.PHONE like ?", "o.NAME like ?", 1);
  if (!req.orderId.empty()) c.add("o.ORDER_ID like ?", {orders::listing::contains(req.orderId)});
  if (req.dueToday == "1" || req.dueToday == "true") c.add(orders::listing::kDueTodayCondition);
  c.add("o.DELETED = 0");
  return std::move(c).build();
}

std::string pinOrdering(size_t pinnedCount) {
  if (pinnedCount == 0) return "";
  std::string marks;
  for (size_t i = 0; i < pinnedCount; ++i) marks += i ? ",?" : "?";
  return "CASE WHEN o.ORDER_ID IN (" + marks + ") THEN 0 ELSE 1 END, ";
}

namespace orders::listing {

void writePlanFields(JsonWriter& w, const OrderRepayPlanRow& r) {
  w.field("id", r.id)
      .field("orderId", r.orderId)
      .field("phone", r.phone)
      .field("periodNo", r.periodNo)
      .field("deadlineType", r.deadlineType)
      .field("amount", r.amount)
      .field("dueDate", r.dueDate)
      .field("status", r.status)
      .field("repayDate", r.repayDate)
      .field("createTime", r.createTime)
      .field("name", r.name)
      .field("sumLoan", r.sumLoan)
      .field("loanDeadline", r.loanDeadline)
      .field("repaymentAmount", r.repaymentAmount)
      .field("totalPeriods", r.totalPeriods)
      .field("paidCount", r.paidCount);
}

}  // namespace orders::listing

void writeJson(JsonWriter& w, const OrderRepayPlanRow& r) {
  w.beginObject();
  orders::listing::writePlanFields(w, r);
  w.endObject();
}

void writeJson(JsonWriter& w, const OrderRepayPlanOrderRow& r) {
  w.beginObject();
  orders::listing::writePlanFields(w, r.plan);
  w.field("nextDueDate", r.nextDueDate)
      .field("lastRepayDate", r.lastRepayDate)
      .field("overdueDays", r.overdueDays);
  w.endObject();
}

std::vector<OrderRepayPlanRow> scanRepayPlans(const Rows& rows) {
  std::vector<OrderRepayPlanRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    r.expectColumns(orders::listing::kRepayPlanColumns);
    OrderRepayPlanRow p;
    p.id = r.i64(0);
    p.orderId = r.str(1);
    p.phone = r.str(2);
    p.periodNo = r.i64(3);
    p.deadlineType = r.i64(4);
    p.amount = r.dec2(5);
    p.dueDate = r.time(6);
    p.status = r.i64(7);
    p.repayDate = r.time(8);
    p.createTime = r.time(9);
    p.name = r.str(10);
    p.sumLoan = r.str(11);
    p.loanDeadline = r.str(12);
    p.repaymentAmount = r.str(13);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<OrderRepayPlanOrderRow> scanRepayPlanOrders(const Rows& rows) {
  std::vector<OrderRepayPlanOrderRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    r.expectColumns(orders::listing::kRepayOrderColumns);
    OrderRepayPlanOrderRow o;
    o.plan.orderId = r.str(0);
    o.plan.phone = r.str(1);
    o.plan.name = r.str(2);
    o.plan.sumLoan = r.str(3);
    o.plan.loanDeadline = r.str(4);
    o.plan.deadlineType = r.i64(5);
    o.plan.repaymentAmount = r.str(6);
    o.plan.totalPeriods = r.i64(7);
    o.plan.paidCount = r.i64(8);
    o.nextDueDate = r.time(9);
    o.lastRepayDate = r.time(10);
    o.overdueDays = r.i64(11);
    out.push_back(std::move(o));
  }
  return out;
}

namespace orders::listing {

int64_t countRows(std::string_view sql, const SqlParams& params) {
  auto row = db().queryOne(sql, params);
  if (!row) throw DbError("no count row");
  return row->i64(0).value_or(0);
}

SqlParams withPage(SqlParams params, int64_t pageSize, int64_t offset) {
  params.insert(params.end(), {pageSize, offset});
  return params;
}

template <class Row>
void writeListPage(Response& res, int64_t total, int64_t pageNum, int64_t pageSize,
                   const std::vector<Row>& items) {
  writePage(res, PageMeta{0, std::string(kListOk), total, pageCountOf(total, pageSize), pageNum, pageSize},
            itemsWrapper(encodeList(items)));
}

orderPageReq listRequest(const Request& req) {
  orderPageReq in = orderPageReqFromJson(req.body);
  mergeParam(in);
  return in;
}

Paging clampedPaging(const orderPageReq& in) {
  Paging p;
  p.pageNum = in.pageNum < 1 ? 1 : in.pageNum;
  p.pageSize = in.pageSize < 1 ? kDefaultPageSize : in.pageSize;
  return p;
}

void handleOrderList(Request& req, Response& res) {
  orderPageReq in = listRequest(req);
  ListFilter f = orderListFilter(in);
  int64_t total = countRows(std::string(kCountOrders) + f.where, f.params);
  // The page is taken exactly as sent: page 0 (or a negative size) is a failed read, not a default.
  auto offset = exactPageOffset(in.pageNum, in.pageSize);
  if (!offset) return writeSysErr(res);
  auto rows = db().query(std::string(kAdminOrderInfoSelect) + " FROM " + std::string(kOrdersFrom) + f.where +
                             std::string(kOrdersOrder),
                         withPage(f.params, in.pageSize, *offset));
  writeListPage(res, total, in.pageNum, in.pageSize, scanOrderInfo(rows));
}

void handleRepayPlanList(Request& req, Response& res) {
  orderPageReq in = listRequest(req);
  Paging page = clampedPaging(in);
  ListFilter f = repayPlanListFilter(in);
  int64_t total = countRows(std::string(kCountRepayPlans) + f.where, f.params);
  auto rows = db().query(std::string(kSelectRepayPlans) + f.where + std::string(kRepayPlansOrder),
                         withPage(f.params, page.pageSize, page.offset()));
  writeListPage(res, total, page.pageNum, page.pageSize, scanRepayPlans(rows));
}

void handleRepayPlanOrderList(Request& req, Response& res) {
  orderPageReq in = listRequest(req);
  Paging page = clampedPaging(in);
  ListFilter f = repayPlanOrderFilter(in);
  const std::string where = f.where + std::string(kHasPlan);
  int64_t total = countRows(std::string(kCountRepayOrders) + where, f.params);

  // The pins only order the page; without them (or when Redis fails) the newest orders come first. They
  // order the choice of the page and the page's rows alike.
  RedisMembers pins = redisSetMembers(std::string(kPinnedOrdersKey));
  if (pins.error) pins.members.clear();
  const std::string pinned = pinOrdering(pins.members.size());
  SqlParams params = f.params;
  params.insert(params.end(), pins.members.begin(), pins.members.end());
  params = withPage(std::move(params), page.pageSize, page.offset());
  params.insert(params.end(), pins.members.begin(), pins.members.end());
  std::string sql = std::string(kSelectRepayOrdersHead) + where + std::string(kRepayOrdersPage) + pinned +
                    std::string(kRepayOrdersPageTail) + std::string(kRepayOrdersGroup) + pinned +
                    std::string(kRepayOrdersGroupTail);
  auto rows = db().query(sql, params);
  writeListPage(res, total, page.pageNum, page.pageSize, scanRepayPlanOrders(rows));
}

void handlePin(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string orderId = body.str("orderId").value_or("");
  if (orderId.empty()) return writeResult(res, 1, kOrderIdRequired);
  const std::string key(kPinnedOrdersKey);
  auto error = body.boolean("pinned").value_or(false) ? redisSetAdd(key, orderId) : redisSetRem(key, orderId);
  if (error) return writeSysErr(res);
  writeResult(res, 0, "SUCCESS");
}

void handlePinnedList(Request&, Response& res) {
  RedisMembers pins = redisSetMembers(std::string(kPinnedOrdersKey));
  if (pins.error) pins.members.clear();
  JsonWriter w;
  w.beginArray();
  for (const auto& id : pins.members) w.value(id);
  w.endArray();
  writeData(res, 0, "SUCCESS", itemsWrapper(w.str()));
}

}  // namespace orders::listing

}  // namespace vemo
