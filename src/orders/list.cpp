#include "orders/list.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "frame/db.hpp"
#include "frame/redis.hpp"
#include "frame/response.hpp"
#include "orders/search.hpp"
#include "orders/store.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

namespace orders::listing {

// The listings read a page's keys through a narrow index first (a deferred join) and only then the
// rows of the page, so a deep page costs an index range and not the rows before it. Rows with equal sort
// keys come in the order of those keys' index (the order or instalment ID), which the listings used to
// leave to the plan. Counts that no filter narrows are kept figures (schema/004_scale.sql).
// The narrow index of live orders that holds the filter's columns in listing order; the optimizer,
// left alone, reads the creation-date index and each order's row for its flag.
constexpr std::string_view kLiveIndex = "FORCE INDEX (IDX_ORDER_INFO_LIVE) ";
// Per status and per channel, with the phone and the name (schema/013).
constexpr std::string_view kLiveStatusIndex = "FORCE INDEX (IDX_ORDER_INFO_LIVE_STATUS_LISTING) ";
constexpr std::string_view kLiveChannelIndex = "FORCE INDEX (IDX_ORDER_INFO_LIVE_CHANNEL_LISTING) ";
// Newest first; the same keys by the column names of the keys' result.
constexpr std::string_view kOrderKeysSort = "o.CREATE_DATE desc, o.ORDER_ID desc";
constexpr std::string_view kOrderKeysMerged = "CREATE_DATE desc, ORDER_ID desc";
constexpr std::string_view kOrderPageFrom =
    " FROM ORDER_INFO o JOIN k ON o.ORDER_ID = k.ORDER_ID LEFT JOIN MEMBER_INFO m ON o.PHONE=m.ID "
    "ORDER BY k.CREATE_DATE desc, k.ORDER_ID desc";
constexpr std::string_view kCountOrderKeys = "SELECT COUNT(*) FROM ";
constexpr std::string_view kCountLiveOrders =
    "SELECT CAST(COALESCE(SUM(ORDERS), 0) AS SIGNED) FROM ORDER_FIGURES WHERE 1 = 1";

// Instalments of every order state but "deleted" (2): live, DELETED NULL and no order row. Each
// instalment carries its order's state (ORDER_LISTED, kept by triggers: schema/006), so the listing
// walks one narrow index of the listed instalments in listing order and looks up no order, unless the
// name filter needs the order's row.
constexpr std::string_view kCountListedPlans =
    "SELECT CAST(COALESCE(SUM(PLANS), 0) AS SIGNED) FROM PLAN_FIGURES WHERE ORDER_STATE <> 2";
constexpr std::string_view kPlanKeysHead = "SELECT p.ID, p.CREATE_TIME, p.PERIOD_NO FROM ";
constexpr std::string_view kListedPlans = "ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_LISTED) ";
// With the columns the filters read, for filters the kept grams do not narrow.
constexpr std::string_view kListedPlansWithColumns =
    "ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_LISTED_COLS) ";
// Per status, with the same columns: a status beside a text filter walks only its range (schema/013).
constexpr std::string_view kListedPlansOfStatus =
    "ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_LISTED_STATUS_COLS) ";
constexpr std::string_view kPlanOrderJoin = "LEFT JOIN ORDER_INFO o ON p.ORDER_ID=o.ORDER_ID ";
// The order's name on its row (joined by kPlanOrderJoin), and as kept on each instalment (schema/017).
constexpr std::string_view kOrderNameColumn = "o.NAME";
constexpr std::string_view kPlanOrderNameColumn = "p.ORDER_NAME";
// The instalments of the matching phones, through the phone index that holds every column the filters
// and the sort keys read (schema/008).
constexpr std::string_view kPlansOfPhones =
    " JOIN ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_PHONE_LISTING) ON p.PHONE = v.V ";
// The instalments of the matching names, through the index of the order's name kept on each (schema/017):
// their own range, sorted from the entries alone.
constexpr std::string_view kPlansOfOrderNames =
    " JOIN ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_ORDER_NAME) ON p.ORDER_NAME = v.V ";
// The instalments of the matching order numbers, through the index by order that holds every column the
// filters and the sort keys read.
constexpr std::string_view kPlansOfOrderIds =
    " JOIN ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_ORDER) ON p.ORDER_ID = v.V ";
// Instalments whose order number no order holds (kept with them, schema/006).
constexpr std::string_view kCountPlansWithoutOrder =
    "SELECT CAST(COALESCE(SUM(PLANS), 0) AS SIGNED) FROM PLAN_FIGURES WHERE ORDER_STATE = 3";
// Instalments a name filter's page may walk past (with a look-up of each one's order) however few the
// matches, and past as many as this share of the matches. Sorting the matches, read from the index of the
// order's name kept on the instalments, costs about three quarters as much per match as the walk per entry
// (at a million orders 1.15 ms per thousand entries walked; 0.2 - 0.3 s to sort 330,000 matches).
constexpr double kMinNamedPlanWalk = 5000;
constexpr double kNamedPlanWalkShare = 0.75;
constexpr std::string_view kCountPlanKeys = "SELECT COUNT(*) FROM ";
constexpr std::string_view kPlanKeysSort = "p.CREATE_TIME desc, p.PERIOD_NO asc, p.ID asc";
constexpr std::string_view kSelectPlanPage =
    "SELECT p.ID, p.ORDER_ID, p.PHONE, p.PERIOD_NO, p.DEADLINE_TYPE, p.AMOUNT, p.DUE_DATE, p.STATUS, "
    "p.REPAY_DATE, p.CREATE_TIME,\n  o.NAME, o.SUM_LOAN, o.LOAN_DEADLINE, o.REPAYMENT_AMOUNT FROM "
    "ORDER_REPAY_PLAN p JOIN k ON p.ID = k.ID LEFT JOIN ORDER_INFO o ON p.ORDER_ID=o.ORDER_ID "
    "ORDER BY k.CREATE_TIME desc, k.PERIOD_NO asc, k.ID asc";

// The repayment summary lists one row per order that has instalments (PLAN_COUNT, kept with them). Its
// page is chosen on the orders alone (pinned ones first, then newest first) and only the instalments of
// those orders are aggregated; rows, figures and count are those of grouping every instalment by order.
constexpr std::string_view kHasPlan = " AND o.PLAN_COUNT > 0";
constexpr std::string_view kCountRepayOrders = "SELECT COUNT(*) FROM ";
constexpr std::string_view kCountPlannedOrders =
    "SELECT CAST(COALESCE(SUM(PLANNED), 0) AS SIGNED) FROM ORDER_FIGURES";
// The pinned IDs travel as one JSON array (a table of values, orders/search.hpp), so their number is not
// bounded by the placeholders of a statement. No order ID is longer than its column.
constexpr size_t kPinMaxBytes = 255;
constexpr size_t kPinRemoveBatch = 500;
constexpr std::string_view kSelectRepayOrders =
    "SELECT o.ORDER_ID, o.PHONE, o.NAME, o.SUM_LOAN, o.LOAN_DEADLINE, o.DEADLINE_TYPE, o.REPAYMENT_AMOUNT, "
    "count(p.PERIOD_NO) as TOTAL_PERIODS, sum(case when p.STATUS = 1 then 1 else 0 end) as PAID_COUNT, "
    "MIN(CASE WHEN COALESCE(p.STATUS,0) <> 1 THEN p.DUE_DATE END) as NEXT_DUE_DATE, "
    "MAX(CASE WHEN p.STATUS = 1 THEN p.REPAY_DATE END) as LAST_REPAY_DATE, "
    "DATEDIFF(CURDATE(), MIN(CASE WHEN p.STATUS = 0 AND p.DUE_DATE < CURDATE() THEN p.DUE_DATE END)) as "
    "OVERDUE_DAYS FROM k JOIN ORDER_INFO o ON o.ORDER_ID = k.ORDER_ID "
    "INNER JOIN ORDER_REPAY_PLAN p ON p.ORDER_ID=o.ORDER_ID GROUP BY k.PIN, k.CREATE_DATE, o.ORDER_ID, "
    "o.PHONE, o.NAME, o.SUM_LOAN, o.LOAN_DEADLINE, o.DEADLINE_TYPE, o.REPAYMENT_AMOUNT "
    "ORDER BY k.PIN, k.CREATE_DATE desc, o.ORDER_ID desc";
const std::string kMissingPins = "SELECT j.V FROM " + std::string(search::kValueTable) +
                                 " WHERE NOT EXISTS (SELECT 1 FROM ORDER_INFO o WHERE o.ORDER_ID = j.V)";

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

// Conditions joined with " AND " after "WHERE ", with their values in the same order.
class Conditions {
 public:
  Conditions& add(std::string_view condition, SqlParams values = {}) {
    parts_.emplace_back(condition);
    for (auto& v : values) params_.push_back(std::move(v));
    return *this;
  }
  // "(phone OR name)" of the alternatives that have a value; nothing when neither has one.
  // The name condition binds the pattern `nameValues` times, then `nameExtra`.
  Conditions& addPhoneOrName(const orderPageReq& req, std::string_view phoneCondition,
                             std::string_view nameCondition, int nameValues, SqlParams nameExtra = {}) {
    if (req.phone.empty() && req.name.empty()) return *this;
    std::string alt = "(";
    SqlParams values;
    if (!req.phone.empty()) {
      alt += phoneCondition;
      values.push_back(orders::search::containsPattern(req.phone));
    }
    if (!req.name.empty()) {
      if (!req.phone.empty()) alt += " OR ";
      alt += nameCondition;
      for (int i = 0; i < nameValues; ++i) values.push_back(orders::search::containsPattern(req.name));
      for (auto& v : nameExtra) values.push_back(std::move(v));
    }
    alt += ")";
    return add(alt, std::move(values));
  }
  ListFilter build() && {
    ListFilter f = std::move(*this).joined();
    f.where.insert(0, "WHERE ");
    return f;
  }
  // The conditions as one expression, without "WHERE".
  ListFilter joined() && {
    std::string all;
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (i) all += " AND ";
      all += parts_[i];
    }
    return {std::move(all), std::move(params_)};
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

namespace {

// The order list's status, channel and time filters.
void addOrderNarrowing(orders::listing::Conditions& c, const orderPageReq& req) {
  if (!req.status.empty()) c.add("o.STATUS = ?", {req.status});
  if (!req.channelCode.empty()) c.add("o.CHANNEL_CODE = ?", {req.channelCode});
  if (!req.startTime.empty()) c.add("o.CREATE_DATE >= ?", {req.startTime});
  if (!req.endTime.empty()) c.add("? >= o.CREATE_DATE", {req.endTime});
}

bool dueToday(const orderPageReq& req) {
  return req.dueToday == "1" || req.dueToday == "true";
}

// The summary's order number and due-today filters.
void addSummaryNarrowing(orders::listing::Conditions& c, const orderPageReq& req) {
  if (!req.orderId.empty())
    c.add(orders::search::orderIdLike("o.ORDER_ID", req.orderId),
          {orders::search::containsPattern(req.orderId)});
  if (dueToday(req)) c.add(orders::listing::kDueTodayCondition);
}

// A member's name is matched through the members whose name contains the text (read once; the member
// join is on its key, so an order has at most one member).
constexpr std::string_view kNamedMembersCondition =
    "(o.NAME like ? OR o.PHONE IN (SELECT m.ID FROM MEMBER_INFO m WHERE m.NAME like ?))";

// The order list's conditions with the name filter matched by `nameCondition` (binding the pattern
// `nameValues` times, then `nameExtra`).
ListFilter listFilterWithName(const orderPageReq& req, std::string_view nameCondition, int nameValues,
                              SqlParams nameExtra = {}) {
  orders::listing::Conditions c;
  c.add("o.DELETED = 0");
  c.addPhoneOrName(req, "o.PHONE like ?", nameCondition, nameValues, std::move(nameExtra));
  addOrderNarrowing(c, req);
  return std::move(c).build();
}

}  // namespace

// The order list's conditions, read from the orders' narrow index when the kept grams cannot narrow the
// "contains" filters.
ListFilter orderListFilter(const orderPageReq& req) {
  return listFilterWithName(req, kNamedMembersCondition, 2);
}

// kNamedMembersCondition with the keys of those members read first.
ListFilter orderListFilter(const orderPageReq& req, const orders::search::NamedMembers& namedMembers) {
  return listFilterWithName(req, orders::search::nameOrMemberKeys("o.NAME like ?", "o.PHONE", namedMembers),
                            1, textParams(namedMembers.keys));
}

namespace {

// The order list's conditions but the "phone or name" filter.
orders::listing::Conditions orderConditions(const orderPageReq& req) {
  orders::listing::Conditions c;
  c.add("o.DELETED = 0");
  addOrderNarrowing(c, req);
  return c;
}

orders::listing::Conditions summaryConditions(const orderPageReq& req) {
  orders::listing::Conditions c;
  c.add("o.DELETED = 0").add("o.PLAN_COUNT > 0");
  addSummaryNarrowing(c, req);
  return c;
}

// A listing of orders through the kept grams' candidates: one part per alternative of the "phone or name"
// filter (the orders of the matching phones; of the matching names; for the order list, of the members
// of those names), each read from an index of its column that holds every column the conditions and the
// sort keys read (schema/008), so no order row is read before the page's. A part leaves out the orders of
// the parts before it, so the parts' counts add up and their keys need no union that removes duplicates.
// Each part is the FROM and WHERE of a statement, with its values.
using orders::search::KeyPart;

constexpr std::string_view kPhoneOrders =
    " JOIN ORDER_INFO o FORCE INDEX (IDX_ORDER_INFO_PHONE_LISTING) ON o.PHONE = v.V ";
constexpr std::string_view kNameOrders =
    " JOIN ORDER_INFO o FORCE INDEX (IDX_ORDER_INFO_NAME_PAID_LISTING) ON o.NAME = v.V ";
constexpr std::string_view kMemberOrders =
    " JOIN MEMBER_INFO m FORCE INDEX (IDX_MEMBER_INFO_NAME) ON m.NAME = v.V JOIN ORDER_INFO o FORCE INDEX "
    "(IDX_ORDER_INFO_PHONE_LISTING) ON o.PHONE = m.ID ";
// The orders of the members whose name meets the condition after it, without the members' values.
constexpr std::string_view kNamedMembersOrders =
    "MEMBER_INFO m FORCE INDEX (IDX_MEMBER_INFO_NAME) JOIN ORDER_INFO o FORCE INDEX "
    "(IDX_ORDER_INFO_PHONE_LISTING) ON o.PHONE = m.ID ";
constexpr std::string_view kOrdersOfIds = " JOIN ORDER_INFO o ON o.ORDER_ID = v.V ";
// Not held by an earlier part; a NULL column matches no "contains" filter.
constexpr std::string_view kNotPhone = "NOT COALESCE(o.PHONE like ?, FALSE)";
constexpr std::string_view kNotName = "NOT COALESCE(o.NAME like ?, FALSE)";

std::vector<KeyPart> partsOfCandidates(const orderPageReq& req, orders::listing::Conditions common,
                                       bool memberNames, const orders::search::Candidates& candidates) {
  namespace search = orders::search;
  std::vector<search::Alternative> alternatives;
  if (candidates.phones) {
    alternatives.push_back({kPhoneOrders, *candidates.phones, "o.PHONE like ?", kNotPhone,
                            orders::search::containsPattern(req.phone)});
  }
  if (candidates.names) {
    const std::string nameLike = orders::search::containsPattern(req.name);
    alternatives.push_back({kNameOrders, *candidates.names, "o.NAME like ?", kNotName, nameLike});
    if (memberNames)
      alternatives.push_back({kMemberOrders, *candidates.names, "m.NAME like ?", "", nameLike});
  }
  const ListFilter f = std::move(common).build();
  return search::disjointParts(alternatives, f.where, f.params);
}

std::optional<std::vector<KeyPart>> containsParts(const orderPageReq& req, orders::listing::Conditions common,
                                                  bool memberNames) {
  const auto candidates = orders::search::candidatesOf(req.phone, req.name, memberNames);
  if (!candidates) return std::nullopt;
  return partsOfCandidates(req, std::move(common), memberNames, *candidates);
}

}  // namespace

ListFilter repayPlanListFilter(const orderPageReq& req, std::string_view nameColumn) {
  orders::listing::Conditions c;
  c.add("1 = 1");
  if (!req.phone.empty()) c.add("p.PHONE like ?", {orders::search::containsPattern(req.phone)});
  if (!req.name.empty())
    c.add(std::string(nameColumn) + " like ?", {orders::search::containsPattern(req.name)});
  if (!req.orderId.empty())
    c.add(orders::search::orderIdLike("p.ORDER_ID", req.orderId),
          {orders::search::containsPattern(req.orderId)});
  if (!req.status.empty()) c.add("p.STATUS = ?", {req.status});
  // The order is not deleted: kept on the instalment (schema/006).
  c.add("p.ORDER_LISTED = 1");
  return std::move(c).build();
}

ListFilter repayPlanOrderFilter(const orderPageReq& req) {
  orders::listing::Conditions c;
  c.add("1 = 1");
  c.addPhoneOrName(req, "o.PHONE like ?", "o.NAME like ?", 1);
  addSummaryNarrowing(c, req);
  c.add("o.DELETED = 0");
  return std::move(c).build();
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

Page pageAsked(const orderPageReq& in, PageRule rule) {
  return pageOf(in.pageNum, in.pageSize, rule, kDefaultPageSize);
}

std::string withKeys(std::string_view keys, std::string_view select) {
  std::string sql = "WITH k AS (";
  sql += keys;
  sql += ") ";
  sql += select;
  return sql;
}

std::string_view orderIndex(const orderPageReq& in) {
  if (!in.status.empty()) return kLiveStatusIndex;
  if (!in.channelCode.empty()) return kLiveChannelIndex;
  return kLiveIndex;
}

// The live orders of the members whose name holds the text, and their pairs of phone and order name: the
// figures of their phones.
constexpr std::string_view kNamedMembersFigures =
    "SELECT CAST(COALESCE(SUM(f.LIVE_ORDERS), 0) AS SIGNED), CAST(COALESCE(SUM(f.NAMES), 0) AS SIGNED) FROM "
    "MEMBER_INFO m FORCE INDEX (IDX_MEMBER_INFO_NAME) JOIN MEMBER_ORDER_FIGURES f ON f.PHONE = m.ID WHERE "
    "m.NAME like ?";
// With a text of one character, also those of the members' orders whose own name holds it, from the kept
// figures of their phones' characters (schema/019), in the same read. The members are read in their key's
// order, so the look-ups go through the character's figures in order too, and cost about as much as the
// members' figures alone: at a million orders, where 45,000 members of 100,000 match, 115 ms against
// 110 ms for those figures and 220 - 330 ms more for the members' pairs read through the name index.
constexpr std::string_view kNamedMembersCharFigures =
    "SELECT CAST(COALESCE(SUM(f.LIVE_ORDERS), 0) AS SIGNED), CAST(COALESCE(SUM(c.LIVE_ORDERS), 0) AS SIGNED) "
    "FROM MEMBER_INFO m FORCE INDEX (PRIMARY) STRAIGHT_JOIN MEMBER_ORDER_FIGURES f ON f.PHONE = m.ID "
    "LEFT JOIN PHONE_CHAR_FIGURES c ON c.PHONE = m.ID AND c.CH = ? WHERE m.NAME like ?";
// The live orders whose own name and whose member's name both hold the text: the sum of those members'
// pairs whose order name holds it, or walked from the order names (each order once: the names distinct as
// the join compares them).
constexpr std::string_view kBothNamesFromPairs =
    "SELECT CAST(COALESCE(SUM(f.LIVE_ORDERS), 0) AS SIGNED) FROM MEMBER_INFO m FORCE INDEX "
    "(IDX_MEMBER_INFO_NAME) JOIN PHONE_NAME_FIGURES f ON f.PHONE = m.ID WHERE m.NAME like ? AND "
    "f.NAME_NULL = 0 AND f.NAME COLLATE utf8mb4_general_ci like ?";
// The names of live orders that hold the text, from their kept figures, each once as the orders' name
// column compares them (binds the kind and the pattern); joined on the orders' name index, each order once.
constexpr std::string_view kLiveOrderNames =
    "(SELECT DISTINCT VAL COLLATE utf8mb4_general_ci AS V FROM TERM_FIGURES WHERE KIND = ? AND "
    "LIVE_ORDERS > 0 AND VAL COLLATE utf8mb4_general_ci like ?) v";
// The order's member's name holds the text.
constexpr std::string_view kMemberNamed = "o.PHONE IN (SELECT m.ID FROM MEMBER_INFO m WHERE m.NAME like ?)";
const std::string kBothNamesFromOrders =
    "SELECT COUNT(*) FROM " + std::string(kLiveOrderNames) + std::string(kNameOrders) +
    "WHERE o.DELETED = 0 AND o.NAME like ? AND " + std::string(kMemberNamed);
// Live orders meeting `where` whose own name does not hold the text (none, or one of the names bound first,
// which the text does not match: a name equal to one of them in the column's collation may still hold it)
// and that meet `memberCondition` on the member's name, through the order names' index. Binds the names,
// the values of `where`, the pattern and the member condition's pattern, then the values of `where` and the
// member condition's pattern.
std::string otherNamedOrders(std::string_view where, std::string_view memberCondition) {
  return "SELECT (SELECT COUNT(*) FROM " + search::distinctValues() + std::string(kNameOrders) +
         std::string(where) + " AND " + std::string(kNotName) + " AND " + std::string(memberCondition) +
         ") + (SELECT COUNT(*) FROM ORDER_INFO o FORCE INDEX (IDX_ORDER_INFO_NAME_PAID_LISTING) " +
         std::string(where) + " AND o.NAME IS NULL AND " + std::string(memberCondition) + ")";
}
// Of those, the live orders whose member's name holds the text, and those whose member's name does not.
const std::string kMemberNamedOtherOrders = otherNamedOrders("WHERE o.DELETED = 0", kMemberNamed);
const std::string kNotMemberNamed = "NOT COALESCE(" + std::string(kMemberNamed) + ", FALSE)";
// Read that way while those orders are at most as many as the matching values read at most.
constexpr int64_t kMaxOtherNamedOrders = 20000;
// A pair read through the members' name index costs about a fifth of an order read through the order names'
// index with a look at its member (measured at a million orders), so the pairs are read up to four times
// the orders. Neither way reads more than a count of the listing's index: the matching members' pairs hold
// live orders each, and the orders are those holding the matching names.
constexpr int64_t kPairsPerNamedOrder = 4;

// The names of live orders that the text does not match, where the orders' own names hold it in all but a
// few of the `live` orders (`ownName` of them); nullopt otherwise.
std::optional<std::string> fewOtherNames(Connection& conn, const std::string& name, int64_t live,
                                         int64_t ownName) {
  if (live - ownName > kMaxOtherNamedOrders) return std::nullopt;
  return search::unmatchedValues(conn, search::Kind::name, search::TermFigure::liveOrders, name);
}

// The live orders (`live` of them) whose own name or whose member's name holds the text, on the caller's
// snapshot: those holding it in their own name (kept figures), plus, where their own names hold it in all
// but a few orders, those few whose member's name holds it; else plus those whose member's name holds it
// (kept figures of the members' phones), less those holding it in both: for one character from the kept
// figures of the members' characters, else read from the members' pairs or from the orders, whichever
// costs less.
int64_t ordersOfName(Connection& conn, const std::string& name, int64_t live) {
  const std::string pattern = search::containsPattern(name);
  const int64_t ownName = search::termFigure(conn, search::Kind::name, search::TermFigure::liveOrders, name);
  if (const auto others = fewOtherNames(conn, name, live, ownName))
    return ownName + countOf(conn, kMemberNamedOtherOrders, {*others, pattern, pattern, pattern});
  if (const auto character = search::singleCharacter(name)) {
    const Rows members = conn.query(kNamedMembersCharFigures, {*character, pattern});
    if (members.empty()) throw DbError("no figures of the named members");
    return ownName + members[0].i64(0).value_or(0) - members[0].i64(1).value_or(0);
  }
  const Rows members = conn.query(kNamedMembersFigures, {pattern});
  if (members.empty()) throw DbError("no figures of the named members");
  const int64_t memberName = members[0].i64(0).value_or(0);
  const int64_t memberPairs = members[0].i64(1).value_or(0);
  if (ownName == 0) return memberName;  // none holds it in both names
  const int64_t both = memberPairs <= kPairsPerNamedOrder * ownName
                           ? countOf(conn, kBothNamesFromPairs, {pattern, pattern})
                           : countOf(conn, kBothNamesFromOrders,
                                     {static_cast<int64_t>(search::Kind::name), pattern, pattern, pattern});
  return ownName + memberName - both;
}

// The count of a name filter and the live orders, read in the same snapshot.
struct NamedCount {
  int64_t total = 0;
  int64_t live = 0;
};

// A name filter alone, with the candidates of a phone filter beside it: plus the orders the phone finds
// and the name does not. All in one snapshot.
NamedCount namedOrderCount(const std::string& name, const std::optional<KeyPart>& phonePart = std::nullopt) {
  const std::string pattern = search::containsPattern(name);
  auto lease = db().acquire();
  lease->exec(kRepeatableRead, {});
  Transaction tx(lease);
  const int64_t live = countOf(*lease, kCountLiveOrders, {});
  const int64_t named = ordersOfName(*lease, name, live);
  int64_t phoneOnly = 0;
  if (phonePart) {
    SqlParams params = phonePart->params;
    params.emplace_back(pattern);
    params.emplace_back(pattern);
    phoneOnly = countOf(*lease,
                        "SELECT COUNT(*) FROM " + phonePart->from + " AND NOT COALESCE(" +
                            std::string(kNamedMembersCondition) + ", FALSE)",
                        params);
  }
  tx.commit();
  return {named + phoneOnly, live};
}

bool narrowedBeyondText(const orderPageReq& in) {
  return !in.status.empty() || !in.channelCode.empty() || !in.startTime.empty() || !in.endTime.empty();
}

// The conditions of the status and channel filters on a table of figures kept per status and channel.
void addStatusAndChannelFigures(std::string& sql, SqlParams& params, const orderPageReq& in) {
  if (!in.status.empty()) {
    sql += " AND STATUS_NULL = 0 AND STATUS = ?";
    params.emplace_back(in.status);
  }
  if (!in.channelCode.empty()) {
    sql += " AND CHANNEL_NULL = 0 AND CHANNEL_CODE = ?";
    params.emplace_back(in.channelCode);
  }
}

// The live orders of the status and channel filters, from the kept figures: the entries a walk of the
// listing's index reads, or more under a time filter.
int64_t liveOrdersOfStatusAndChannel(Connection& conn, const orderPageReq& in) {
  std::string sql(kCountLiveOrders);
  SqlParams params;
  addStatusAndChannelFigures(sql, params, in);
  return countOf(conn, sql, params);
}

int64_t liveOrdersOfStatusAndChannel(const orderPageReq& in) {
  return liveOrdersOfStatusAndChannel(*db().acquire(), in);
}

// Live orders of a time filter (and of the status and channel filters): the whole days between its bounds
// from the kept day figures (schema/014), the orders of the days the bounds fall on from the walk of the
// listing's index, in one statement. Only for bounds written as a plain date or date and time; nullopt
// for others, which the walk alone counts as the database reads them.
std::optional<int64_t> ordersWithinTimes(Connection& conn, const orderPageReq& in, const KeyPart& walk) {
  const auto plain = [](const std::string& bound) { return bound.empty() || isPlainDateTime(bound); };
  if (!plain(in.startTime) || !plain(in.endTime)) return std::nullopt;
  std::string days = "SELECT CAST(COALESCE(SUM(ORDERS), 0) AS SIGNED) FROM ORDER_DAY_FIGURES WHERE 1 = 1";
  SqlParams params;
  std::string boundDays;
  SqlParams boundParams;
  if (!in.startTime.empty()) {
    days += " AND DAY > DATE(?)";
    params.emplace_back(in.startTime);
    // Not DATE(?) + 1 day, which has no value on the last day of year 9999.
    boundDays = "o.CREATE_DATE <= TIMESTAMP(DATE(?), '23:59:59')";
    boundParams.emplace_back(in.startTime);
  }
  if (!in.endTime.empty()) {
    days += " AND DAY < DATE(?)";
    params.emplace_back(in.endTime);
    boundDays += std::string(boundDays.empty() ? "" : " OR ") + "o.CREATE_DATE >= DATE(?)";
    boundParams.emplace_back(in.endTime);
  }
  addStatusAndChannelFigures(days, params, in);
  params.insert(params.end(), walk.params.begin(), walk.params.end());
  params.insert(params.end(), boundParams.begin(), boundParams.end());
  return countOf(conn,
                 "SELECT (" + days + ") + (SELECT COUNT(*) FROM " + walk.from + " AND (" + boundDays + "))",
                 params);
}

// Live orders counted from the kept figures when only the status, the channel and the time narrow them, or
// only the phone.
int64_t countOrders(const orderPageReq& in, const KeyPart& walk) {
  if (!in.phone.empty() && in.name.empty() && !narrowedBeyondText(in))
    return search::termFigure(search::Kind::phone, search::TermFigure::liveOrders, in.phone);
  if (in.phone.empty() && in.name.empty()) {
    if (in.startTime.empty() && in.endTime.empty()) return liveOrdersOfStatusAndChannel(in);
    if (const auto n = ordersWithinTimes(*db().acquire(), in, walk)) return *n;
  }
  return countOf(std::string(kCountOrderKeys) + walk.from, walk.params);
}

// The orders a page's keys come from, and their count.
struct OrderListing {
  // Empty: those of namedOrderParts, built only when the first entries do not hold the page, as the walk
  // reads the matching members first.
  std::vector<KeyPart> parts;
  int64_t total = 0;
  // The first entries of the listing's index, to try first: exact when they yield the whole page.
  std::optional<KeyPart> firstEntries;
  // The values matching a name filter alone, as read for the choice; for namedOrderParts.
  std::optional<std::string> names;
  // The page is walked with the matching members' keys where they are not too many (read only when the
  // first entries do not hold the page), else read from the parts.
  bool walkIfKeyed = false;
};

// The first entries of the listing's index in the window's direction that meet the status, channel and
// time filters, of which those matching the phone or name filter are the first matches of the listing.
KeyPart firstEntriesPart(const orderPageReq& in, const PageWindow& window, int64_t entries) {
  ListFilter range = orderConditions(in).build();
  orders::listing::Conditions text;
  text.addPhoneOrName(in, "o.PHONE like ?", kNamedMembersCondition, 2);
  ListFilter f = std::move(text).build();
  const std::string order = window.fromEnd ? reversedOrder(kOrderKeysSort) : std::string(kOrderKeysSort);
  range.params.insert(range.params.end(), f.params.begin(), f.params.end());
  return {"(SELECT o.ORDER_ID, o.CREATE_DATE, o.PHONE, o.NAME FROM ORDER_INFO o " +
              std::string(orderIndex(in)) + range.where + " ORDER BY " + order + " LIMIT " +
              std::to_string(entries) + ") o " + f.where,
          std::move(range.params)};
}

// The candidates' parts of a name filter alone whose matching values are read.
std::optional<std::vector<KeyPart>> namedCandidateParts(const orderPageReq& in, const std::string& names) {
  const auto candidates = orders::search::candidatesOfNames(names, true);
  if (!candidates) return std::nullopt;
  return partsOfCandidates(in, orderConditions(in), true, *candidates);
}

using MemberKeys = std::optional<search::NamedMembers>;

// The members whose name holds a name filter's text, for a walk of the listing's index, which then looks
// up no member: read for a name filter without a phone filter, where they are not too many. Beside a phone
// filter an entry's phone mostly decides first, and the keys would cost more than they save (reading and
// binding them costs 50 - 60 ms at 28,000 members). `liveOrders`: with the sum of their live orders.
MemberKeys walkMemberKeys(const orderPageReq& in, bool liveOrders = false) {
  if (in.name.empty() || !in.phone.empty()) return std::nullopt;
  return search::namedMembers(in.name, liveOrders);
}

// A walk of the whole listing's index, with the matching members' keys where they were read.
KeyPart scanPart(const orderPageReq& in, const MemberKeys& members) {
  ListFilter f = members ? orderListFilter(in, *members) : orderListFilter(in);
  return {"ORDER_INFO o " + std::string(orderIndex(in)) + f.where, std::move(f.params)};
}

KeyPart scanPart(const orderPageReq& in) {
  return scanPart(in, walkMemberKeys(in));
}

// The walk, counted from the kept figures where they tell.
OrderListing scanListing(const orderPageReq& in, const MemberKeys& members) {
  OrderListing listing;
  listing.parts.push_back(scanPart(in, members));
  listing.total = countOrders(in, listing.parts.front());
  return listing;
}

OrderListing candidateListing(std::vector<KeyPart> parts) {
  OrderListing listing;
  SqlParams countParams;
  listing.total = countOf(search::countOfParts(parts, countParams), countParams);
  listing.parts = std::move(parts);
  return listing;
}

// The parts read when the first entries do not hold the page: the candidates of a name filter alone whose
// matching values were read, or a walk of the whole listing's index.
std::vector<KeyPart> namedOrderParts(const orderPageReq& in, const std::optional<std::string>& names) {
  if (names) {
    if (auto parts = namedCandidateParts(in, *names)) return std::move(*parts);
  }
  return {scanPart(in)};
}

// A name filter counted from the kept figures; the page is tried on the first entries of the listing's
// index (`rangeOrders` of them meet the status and channel filters) where the matches look dense enough
// for its depth, else read from `parts`.
OrderListing figureListing(const orderPageReq& in, const Page& page, int64_t total, int64_t rangeOrders,
                           std::vector<KeyPart> parts, std::optional<std::string> names) {
  OrderListing listing{std::move(parts), total, std::nullopt, std::move(names)};
  const auto window = pageWindow(total, *page.offset, page.pageSize);
  if (!window) return listing;
  if (const auto entries = search::firstEntriesToRead(*window, total, rangeOrders))
    listing.firstEntries = firstEntriesPart(in, *window, *entries);
  return listing;
}

// A name filter alone: through the candidates when few rows hold the matching names, else counted from
// the kept figures.
OrderListing namedListing(const orderPageReq& in, const Page& page) {
  auto matches = search::matchingValuesWithRows(search::Kind::name, in.name);
  const bool few = matches && matches->rows <= search::kFewNamedRows;
  const std::optional<std::string> names = matches ? std::optional(std::move(matches->values)) : std::nullopt;
  if (few) {
    if (auto parts = namedCandidateParts(in, *names)) return candidateListing(std::move(*parts));
  }
  const NamedCount count = namedOrderCount(in.name);
  return figureListing(in, page, count.total, count.live, {}, names);
}

// A phone filter beside a name filter (a row matches either): through the candidates of both when few rows
// hold the matching names, else counted from the name's figures and the phone's candidates, the page
// tried on the first entries where the matches look dense enough, else walked. nullopt when the phone
// cannot be narrowed.
std::optional<OrderListing> phoneBesideNameListing(const orderPageReq& in, const Page& page) {
  const auto phones = search::matchingValues(search::Kind::phone, in.phone);
  if (!phones) return std::nullopt;
  const auto matches = search::matchingValuesWithRows(search::Kind::name, in.name);
  if (matches && matches->rows <= search::kFewNamedRows) {
    if (auto candidates = search::candidatesOfNames(matches->values, true)) {
      candidates->phones = *phones;
      return candidateListing(partsOfCandidates(in, orderConditions(in), true, *candidates));
    }
  }
  const auto phonePart = partsOfCandidates(in, orderConditions(in), true, search::Candidates{*phones, {}, 0});
  const NamedCount count = namedOrderCount(in.name, phonePart.front());
  return figureListing(in, page, count.total, count.live, {}, std::nullopt);
}

// A walk entry of the name filter costs about one entry of the orders read through the matching names and
// members, and four more where it looks at the order's member: where the order's own name does not hold
// the text (measured at a million orders). With the matching members' keys read first, a walked entry costs
// about as much as one of those orders ("Name1" beside a status: its 140,000 entries counted in 92 ms, the
// 274,000 orders of the matching names and members in 184 ms), and a deep page then reads those orders
// again where the walk reads only to the page: there the walk is taken up to four thirds of them.
constexpr double kCandidatesPerMemberLook = 4;
constexpr double kCandidatesPerKeyedEntry = 0.75;
// Pages within this many matches are read from the first entries of the range after the candidates'
// count, which then costs less than reading the members' keys and walking ("Name1" beside a status: 205
// against 245 ms); a deeper page's candidates are sorted again, and the walk costs less (360 against 266 ms).
constexpr int64_t kShallowMatches = 1000;

// Whether a walk of the range with the members' keys from its nearer end to the page costs less than
// sorting the page out of the `candidates` (the orders of the matching names and members): its entries
// estimated from the density of the `total` matches among the `range` orders that the walk passes (of
// the status and channel filters, or of the time range). "Name1" beside a time range, page 3,000: about
// 110,000 entries against 274,000 candidates, 0.29 s against 0.47 s through the candidates.
bool walkToPageCostsLess(const Page& page, int64_t total, int64_t range, int64_t candidates) {
  const auto window = pageWindow(total, *page.offset, page.pageSize);
  if (!window || total <= 0) return false;
  const double entries =
      static_cast<double>(window->end()) * static_cast<double>(range) / static_cast<double>(total);
  return entries * kCandidatesPerKeyedEntry < static_cast<double>(candidates);
}

// The orders holding the text in their own name, through the live order names, and the orders of the
// members whose name holds it that their own name does not: two disjoint parts read from index entries
// alone, however many members match.
std::vector<KeyPart> namedMemberParts(const orderPageReq& in) {
  const std::string pattern = search::containsPattern(in.name);
  const ListFilter f = orderConditions(in).build();
  KeyPart own{std::string(kLiveOrderNames) + std::string(kNameOrders) + f.where + " AND o.NAME like ?",
              {static_cast<int64_t>(search::Kind::name), pattern}};
  own.params.insert(own.params.end(), f.params.begin(), f.params.end());
  own.params.emplace_back(pattern);
  KeyPart members{
      std::string(kNamedMembersOrders) + f.where + " AND m.NAME like ? AND " + std::string(kNotName),
      f.params};
  members.params.emplace_back(pattern);
  members.params.emplace_back(pattern);
  return {std::move(own), std::move(members)};
}

// The entries a walk of the listing's index reads under a time filter (and the status and channel filters),
// from the kept figures: fewer than the orders of the status and channel. nullopt without a time filter
// or where its bounds are not plain.
std::optional<int64_t> entriesWithinTimes(const orderPageReq& in) {
  if (in.startTime.empty() && in.endTime.empty()) return std::nullopt;
  orderPageReq range = in;
  range.name.clear();
  return ordersWithinTimes(*db().acquire(), range, scanPart(range));
}

// The kept figures that choose a name filter's way beside other filters: the live orders, and those whose
// own name holds the text.
struct NameFigures {
  int64_t live = 0;
  int64_t ownName = 0;
};

NameFigures nameFigures(const std::string& name) {
  auto lease = db().acquire();
  return {countOf(*lease, kCountLiveOrders, {}),
          search::termFigure(*lease, search::Kind::name, search::TermFigure::liveOrders, name)};
}

// A name filter beside a status, channel or time filter: through the matching order names and members
// while their entries cost less than a walk of the status's or channel's entries, the page tried on the
// first entries of that range; nullopt when the walk costs less. The members' live orders are read up to
// what is left of that bound and counted under the other filters in the same statement as the orders'
// own names. A name that few rows hold costs about what its candidates would (tens of ms at 100,000
// members), and one that many members hold is not first looked up in the kept grams for nothing. With
// `members` (their keys and live orders, read for the walk) the walk costs less, and where their live
// orders alone pass the bound, the bounded read is not worth starting.
std::optional<OrderListing> namedMembersListing(const orderPageReq& in, const Page& page,
                                                const NameFigures& figures, const MemberKeys& members) {
  const int64_t ownName = figures.ownName;
  const int64_t live = figures.live;
  const int64_t range = liveOrdersOfStatusAndChannel(in);
  const double looks =
      live > 0 ? 1.0 - std::min(1.0, static_cast<double>(ownName) / static_cast<double>(live)) : 1.0;
  const double perEntry = members ? kCandidatesPerKeyedEntry : 1.0 + kCandidatesPerMemberLook * looks;
  const auto bound = static_cast<int64_t>(static_cast<double>(range) * perEntry);
  if (ownName >= bound) return std::nullopt;
  if (members && ownName + members->liveOrders > bound) return std::nullopt;
  std::vector<KeyPart> parts = namedMemberParts(in);
  const std::string pattern = search::containsPattern(in.name);
  orders::listing::Conditions others;
  others.add(kNotName, {pattern});
  addOrderNarrowing(others, in);
  ListFilter matching = std::move(others).joined();
  SqlParams params = parts[0].params;
  params.insert(params.end(), matching.params.begin(), matching.params.end());
  params.emplace_back(pattern);
  params.emplace_back(bound - ownName + 1);
  // The bounded read keeps one flag per order: a wider row would double the statement's time.
  const auto counts =
      db().queryOne("SELECT COUNT(*), CAST(COALESCE(SUM(x.M), 0) AS SIGNED), (SELECT COUNT(*) FROM " +
                        parts[0].from + ") FROM (SELECT " + matching.where + " AS M FROM " +
                        std::string(kNamedMembersOrders) + "WHERE o.DELETED = 0 AND m.NAME like ? LIMIT ?) x",
                    params);
  if (!counts) throw DbError("no count of the named members' orders");
  const int64_t memberOrders = counts->i64(0).value_or(bound);
  if (memberOrders > bound - ownName) return std::nullopt;
  const int64_t total = counts->i64(1).value_or(0) + counts->i64(2).value_or(0);
  bool walk = walkToPageCostsLess(page, total, range, ownName + memberOrders);
  // Counted only where it may change the choice (about 10 ms).
  if (!walk) {
    if (const auto timed = entriesWithinTimes(in))
      walk = walkToPageCostsLess(page, total, *timed, ownName + memberOrders);
  }
  if (walk && members) parts = {scanPart(in, members)};
  OrderListing listing = figureListing(in, page, total, range, std::move(parts), std::nullopt);
  listing.walkIfKeyed = walk && !members;
  return listing;
}

// A name filter beside a status, channel or time filter that the orders' own names hold in all but a few
// live orders: the orders of that range (kept figures per status and channel, and per day) less those
// few that neither name holds (see otherNamedOrders), in one snapshot; the page tried on the first entries
// of the range, else walked. nullopt when the other orders are many, or a time bound is not a plain date
// or time.
std::optional<OrderListing> nearlyEveryNameListing(const orderPageReq& in, const Page& page,
                                                   const NameFigures& figures) {
  orderPageReq range = in;
  range.name.clear();
  auto lease = db().acquire();
  lease->exec(kRepeatableRead, {});
  Transaction tx(lease);
  const auto others = fewOtherNames(*lease, in.name, figures.live, figures.ownName);
  if (!others) return std::nullopt;
  const bool timed = !in.startTime.empty() || !in.endTime.empty();
  const auto inRange = timed ? ordersWithinTimes(*lease, range, scanPart(range))
                             : std::optional(liveOrdersOfStatusAndChannel(*lease, range));
  if (!inRange) return std::nullopt;
  const std::string pattern = search::containsPattern(in.name);
  const ListFilter f = orderConditions(in).build();
  SqlParams params{*others};
  params.insert(params.end(), f.params.begin(), f.params.end());
  params.emplace_back(pattern);
  params.emplace_back(pattern);
  params.insert(params.end(), f.params.begin(), f.params.end());
  params.emplace_back(pattern);
  const int64_t neither = countOf(*lease, otherNamedOrders(f.where, kNotMemberNamed), params);
  tx.commit();
  return figureListing(in, page, *inRange - neither, *inRange, {}, std::nullopt);
}

// Through the kept figures, the matching names and members or the kept grams' candidates, or through a
// narrow index of live orders.
OrderListing orderListing(const orderPageReq& in, const Page& page) {
  if (!in.name.empty() && in.phone.empty()) {
    if (!narrowedBeyondText(in)) return namedListing(in, page);
    const NameFigures figures = nameFigures(in.name);
    if (auto listing = nearlyEveryNameListing(in, page, figures)) return std::move(*listing);
    // Past the first matches the candidates' page sorts every match again, where the walk passes only those
    // before the page: there the walk's members are read first, for the choice. Not under a time filter,
    // whose walk's range the figures of the status and channel do not tell.
    const bool timed = !in.startTime.empty() || !in.endTime.empty();
    const bool deep = *page.offset > kShallowMatches - page.pageSize;  // the sum may pass the 64-bit range
    MemberKeys members = !timed && deep ? walkMemberKeys(in, true) : std::nullopt;
    if (auto listing = namedMembersListing(in, page, figures, members)) return std::move(*listing);
    if (auto parts = containsParts(in, orderConditions(in), true)) return candidateListing(std::move(*parts));
    if (!members) members = walkMemberKeys(in);
    return scanListing(in, members);
  }
  if (!in.name.empty() && !in.phone.empty() && !narrowedBeyondText(in)) {
    if (auto listing = phoneBesideNameListing(in, page)) return std::move(*listing);
  }
  if (auto parts = containsParts(in, orderConditions(in), true)) return candidateListing(std::move(*parts));
  return scanListing(in, walkMemberKeys(in));
}

// The parts a page is read from when the first entries do not hold it.
std::vector<KeyPart> pageParts(const orderPageReq& in, const OrderListing& listing) {
  if (listing.walkIfKeyed) {
    if (const MemberKeys members = walkMemberKeys(in)) return {scanPart(in, members)};
  }
  return listing.parts.empty() ? namedOrderParts(in, listing.names) : listing.parts;
}

Rows orderPageRows(const std::vector<KeyPart>& parts, const PageWindow& window) {
  SqlParams params;
  const std::string keys = search::keysOfParts(parts, "o.ORDER_ID, o.CREATE_DATE", kOrderKeysSort,
                                               kOrderKeysMerged, window, params);
  return db().query(withKeys(keys, std::string(kAdminOrderInfoSelect) + std::string(kOrderPageFrom)), params);
}

void handleOrderList(Request& req, Response& res) {
  orderPageReq in = listRequest(req);
  // The page is taken exactly as sent: page 0 (or a negative size) is a failed read, not a default.
  Page page = pageAsked(in, PageRule::Exact);
  if (!page.offset) return writeSysErr(res);
  const OrderListing listing = orderListing(in, page);
  const auto window = pageWindow(listing.total, *page.offset, page.pageSize);
  if (!window)
    return writeListPage(res, listing.total, page.pageNum, page.pageSize, std::vector<OrderInfo>{});
  const auto rowsOnPage = static_cast<size_t>(std::min(window->limit, listing.total - window->offset));
  if (listing.firstEntries) {
    Rows rows = orderPageRows({*listing.firstEntries}, *window);
    if (rows.size() == rowsOnPage)
      return writeListPage(res, listing.total, page.pageNum, page.pageSize, scanOrderInfo(rows));
  }
  const Rows rows = orderPageRows(pageParts(in, listing), *window);
  writeListPage(res, listing.total, page.pageNum, page.pageSize, scanOrderInfo(rows));
}

namespace {

// Listed instalments that a phone filter does not find, through the phone index: those of no phone, and
// those of the phones bound first (in a values table v) that do not hold the text bound after them (a
// phone equal to an unmatched one in the column's collation may still hold it).
constexpr std::string_view kPlansByPhoneIndex =
    "ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_PHONE_LISTING) ";
constexpr std::string_view kOrderOfPlan = "JOIN ORDER_INFO o ON o.ORDER_ID = p.ORDER_ID ";
constexpr std::string_view kListedWithoutPhone = "WHERE p.PHONE IS NULL AND p.ORDER_LISTED = 1";
constexpr std::string_view kListedOfOtherPhones =
    "WHERE p.ORDER_LISTED = 1 AND NOT COALESCE(p.PHONE like ?, FALSE)";

// The kept count of listed instalments of a status (any when empty), as a statement and its values.
std::string listedPlanFigure(const std::string& status, SqlParams& params) {
  std::string sql(kCountListedPlans);
  if (!status.empty()) {
    sql += " AND STATUS_NULL = 0 AND STATUS = ?";
    params.emplace_back(status);
  }
  return sql;
}

int64_t listedPlanCount(const std::string& status) {
  SqlParams params;
  const std::string sql = listedPlanFigure(status, params);
  return countOf(sql, params);
}

// A phone filter that nearly every phone holds beside a status filter (its matching values too many to
// read, those it does not match few): the status's listed instalments less those of no phone and of the
// phones it does not match, through the phone index, in one statement; nullopt when those phones are many.
std::optional<int64_t> nearlyEveryPhonePlanCount(const orderPageReq& in) {
  auto lease = db().acquire();
  lease->exec(kRepeatableRead, {});
  Transaction tx(lease);
  const auto others =
      search::unmatchedValues(*lease, search::Kind::phone, search::TermFigure::listedPlans, in.phone);
  if (!others) return std::nullopt;
  SqlParams params;
  const std::string figure = listedPlanFigure(in.status, params);
  const std::string sql = "SELECT (" + figure + ") - (SELECT COUNT(*) FROM " +
                          std::string(kPlansByPhoneIndex) + std::string(kListedWithoutPhone) +
                          " AND p.STATUS = ?) - (SELECT COUNT(*) FROM " + search::distinctValues() +
                          std::string(kPlansOfPhones) + std::string(kListedOfOtherPhones) +
                          " AND p.STATUS = ?)";
  params.emplace_back(in.status);
  params.emplace_back(*others);
  params.emplace_back(search::containsPattern(in.phone));
  params.emplace_back(in.status);
  const int64_t total = countOf(*lease, sql, params);
  tx.commit();
  return total;
}

// Listed instalments, and how many of them are repaid (STATUS 1).
struct PlanCounts {
  int64_t listed = 0;
  int64_t paid = 0;
};

// A name filter: an instalment has a name only through its order. From the figures kept for every name:
// those of the matching names, or summed over the names that match.
PlanCounts namedPlanCounts(Connection& conn, const std::optional<std::string>& names,
                           const std::string& name) {
  constexpr std::pair kFigures{search::TermFigure::listedPlans, search::TermFigure::listedPaidPlans};
  const auto [listed, paid] = names ? search::valuesFigures(conn, search::Kind::name, kFigures, *names)
                                    : search::termFigures(conn, search::Kind::name, kFigures, name);
  return {listed, paid};
}

int64_t namedPlanCount(Connection& conn, const std::optional<std::string>& names, const std::string& name) {
  return namedPlanCounts(conn, names, name).listed;
}

// Whether any instalment whose order is not deleted (the only ones a name finds) has a status other than
// 0 or 1, from the kept status figures; then whether the status text equals 0 and 1 as the listing's
// comparison with the column tells.
constexpr std::string_view kPlanStatusesOfNames =
    "SELECT EXISTS (SELECT 1 FROM PLAN_FIGURES WHERE ORDER_STATE IN (0, 1) AND (STATUS_NULL = 1 OR STATUS "
    "NOT IN (0, 1)) GROUP BY STATUS_NULL, STATUS HAVING SUM(PLANS) <> 0), 0 = ?, 1 = ?";

// A name filter beside a status filter: the name's instalments of that status, from the orders' kept
// counts of instalments and of repaid ones (or the names' figures of both), in one snapshot with the
// status figures that show every status is 0 or 1; nullopt when some other status is held.
std::optional<int64_t> namedPlanCountOfStatus(const std::optional<std::string>& names,
                                              const orderPageReq& in) {
  auto lease = db().acquire();
  lease->exec(kRepeatableRead, {});
  Transaction tx(lease);
  const Rows statuses = lease->query(kPlanStatusesOfNames, {in.status, in.status});
  if (statuses.empty() || statuses.front().i64(0).value_or(1) != 0) return std::nullopt;
  const bool unpaid = statuses.front().i64(1).value_or(0) != 0;
  const bool paid = statuses.front().i64(2).value_or(0) != 0;
  const PlanCounts counts = namedPlanCounts(*lease, names, in.name);
  tx.commit();
  return (unpaid ? counts.listed - counts.paid : 0) + (paid ? counts.paid : 0);
}

// An order number filter: the kept instalment counts of the matching orders not deleted (an instalment
// is listed exactly when its order is not deleted: DELETED 0 or NULL), from the narrow index of order
// numbers; the caller knows that every instalment has its order. Only for a text that LIKE answers alike
// for order numbers equal in the collation: they differ at most in case and trailing spaces, which only a
// space or "_" of the text tells apart, so an instalment matches exactly when its order does.
std::optional<int64_t> orderNumberPlanCount(const std::string& orderId) {
  if (orderId.find_first_of("_ \\") != std::string::npos) return std::nullopt;
  return countOf(
      "SELECT CAST(COALESCE(SUM(o.PLAN_COUNT), 0) AS SIGNED) FROM ORDER_INFO o FORCE INDEX "
      "(IDX_ORDER_INFO_ID_PLANS) WHERE (o.DELETED = 0 OR o.DELETED IS NULL) AND " +
          search::orderIdLike("o.ORDER_ID", orderId),
      {search::containsPattern(orderId)});
}

// A phone filter that nearly every phone holds beside a name filter (both must hold): the name's
// instalments less those of them of no phone or of a phone the text is not in (through the phone index),
// in one snapshot; nullopt when those phones are many. `names` are the name's matching values when read.
std::optional<int64_t> namedPlansOfNearlyEveryPhone(const orderPageReq& in,
                                                    const std::optional<std::string>& names) {
  auto lease = db().acquire();
  lease->exec(kRepeatableRead, {});
  Transaction tx(lease);
  const auto others =
      search::unmatchedValues(*lease, search::Kind::phone, search::TermFigure::listedPlans, in.phone);
  if (!others) return std::nullopt;
  const std::string nameLike = search::containsPattern(in.name);
  const int64_t named = namedPlanCount(*lease, names, in.name);
  const int64_t unmatched =
      countOf(*lease,
              "SELECT (SELECT COUNT(*) FROM " + std::string(kPlansByPhoneIndex) + std::string(kOrderOfPlan) +
                  std::string(kListedWithoutPhone) + " AND o.NAME like ?) + (SELECT COUNT(*) FROM " +
                  search::distinctValues() + std::string(kPlansOfPhones) + std::string(kOrderOfPlan) +
                  std::string(kListedOfOtherPhones) + " AND o.NAME like ?)",
              {nameLike, *others, search::containsPattern(in.phone), nameLike});
  tx.commit();
  return named - unmatched;
}

}  // namespace

namespace {

// Where the instalment list reads its keys: what follows "FROM ", and the matching values it binds first.
struct PlanSource {
  std::string from;
  std::optional<std::string> values;
  bool ofPhones = false;  // the values are the phone's
  // Where the order's name is read: the order's row, or the copy kept on the instalment.
  std::string_view nameColumn = kOrderNameColumn;
};

// Every listed instalment in listing order, with the order's row when the name filter needs it.
PlanSource listedPlans(const orderPageReq& in) {
  const bool textFilter = !in.phone.empty() || !in.name.empty() || !in.orderId.empty();
  std::string from(!in.status.empty() ? kListedPlansOfStatus
                   : textFilter       ? kListedPlansWithColumns
                                      : kListedPlans);
  if (!in.name.empty()) from += kPlanOrderJoin;
  return {std::move(from), std::nullopt};
}

// Every "contains" filter must hold, so the candidates of any one of them are enough: they are read from
// index entries alone (but the order's row for a name filter beside another one). Otherwise the walk.
// Order numbers are found on the orders, so only while every instalment has its order.
PlanSource planSource(const orderPageReq& in, bool everyPlanHasOrder) {
  const std::string nameJoin(in.name.empty() ? "" : kPlanOrderJoin);
  if (!in.phone.empty()) {
    if (auto v = search::matchingValues(search::Kind::phone, in.phone))
      return {search::distinctValues() + std::string(kPlansOfPhones) + nameJoin, std::move(v), true};
  }
  if (!in.name.empty()) {
    if (auto v = search::matchingValues(search::Kind::name, in.name))
      return {search::distinctValues() + std::string(kPlansOfOrderNames), std::move(v), false,
              kPlanOrderNameColumn};
  }
  if (!in.orderId.empty() && everyPlanHasOrder) {
    if (auto v = search::matchingOrderIds(in.orderId))
      return {search::distinctValues() + std::string(kPlansOfOrderIds) + nameJoin, std::move(v)};
  }
  return listedPlans(in);
}

}  // namespace

void handleRepayPlanList(Request& req, Response& res) {
  orderPageReq in = listRequest(req);
  Page page = pageAsked(in, PageRule::Clamped);
  const bool everyPlanHasOrder = !in.orderId.empty() && countOf(kCountPlansWithoutOrder, {}) == 0;
  PlanSource source = planSource(in, everyPlanHasOrder);
  ListFilter f = repayPlanListFilter(in, source.nameColumn);
  const bool nameOnly = in.phone.empty() && in.orderId.empty() && in.status.empty() && !in.name.empty();
  const bool nameAndStatus = in.phone.empty() && in.orderId.empty() && !in.status.empty() && !in.name.empty();
  const bool phoneOnly = in.name.empty() && in.orderId.empty() && in.status.empty() && !in.phone.empty();
  std::optional<int64_t> total;
  bool nearlyEveryPhone = false;
  if (in.phone.empty() && in.name.empty() && in.orderId.empty()) {
    total = listedPlanCount(in.status);
  } else if (nameOnly) {
    total = namedPlanCount(*db().acquire(), source.values, in.name);
  } else if (nameAndStatus) {
    total = namedPlanCountOfStatus(source.values, in);
  } else if (phoneOnly && !source.values) {
    total = search::termFigure(search::Kind::phone, search::TermFigure::listedPlans, in.phone);
  } else if (!in.phone.empty() && in.name.empty() && in.orderId.empty() && !source.values) {
    total = nearlyEveryPhonePlanCount(in);
  } else if (!in.phone.empty() && !in.name.empty() && in.orderId.empty() && in.status.empty() &&
             !source.ofPhones) {
    total = namedPlansOfNearlyEveryPhone(in, source.values);
    nearlyEveryPhone = total.has_value();
  } else if (in.phone.empty() && in.name.empty() && in.status.empty() && !source.values &&
             everyPlanHasOrder) {
    // An order number that more orders hold than their numbers are read for: the page walks the listing.
    total = orderNumberPlanCount(in.orderId);
  }
  SqlParams params = f.params;
  if (source.values) params.insert(params.begin(), *source.values);
  if (!total) total = countOf(std::string(kCountPlanKeys) + source.from + f.where, params);
  const auto window = pageWindow(*total, *page.offset, page.pageSize);
  if (!window)
    return writeListPage(res, *total, page.pageNum, page.pageSize, std::vector<OrderRepayPlanRow>{});
  if (!in.name.empty() && (in.phone.empty() || nearlyEveryPhone) && in.orderId.empty()) {
    // Near either end, the page of a name filter (with a status filter, or a phone that nearly every phone
    // holds, or neither) is found sooner by walking the listing of that status from that end, where about
    // one instalment in listed / total matches, than by sorting every match: while it walks past no more
    // entries than three quarters of the matches, or only a few.
    const double walked = (static_cast<double>(window->offset) + static_cast<double>(window->limit)) *
                          static_cast<double>(listedPlanCount(in.status)) / static_cast<double>(*total);
    if (walked <= std::max(kMinNamedPlanWalk, kNamedPlanWalkShare * static_cast<double>(*total))) {
      source = listedPlans(in);
      f = repayPlanListFilter(in, source.nameColumn);
      params = f.params;
    }
  }
  auto rows = db().query(
      withKeys(std::string(kPlanKeysHead) + source.from + f.where + windowClause(kPlanKeysSort, *window),
               kSelectPlanPage),
      withPage(std::move(params), window->limit, window->offset));
  writeListPage(res, *total, page.pageNum, page.pageSize, scanRepayPlans(rows));
}

std::string pinArray(const std::vector<std::string>& pins) {
  JsonWriter w;
  w.beginArray();
  for (const auto& id : pins) w.value(id);
  w.endArray();
  return w.str();
}

// The pinned IDs whose order row still exists. The others are removed from the set; a failure to read
// or to remove them leaves the set as it was.
std::vector<std::string> livePins(std::vector<std::string> pins) {
  if (pins.empty()) return pins;
  std::vector<std::string> gone;
  std::vector<std::string> checked;
  for (auto& id : pins) (id.size() > kPinMaxBytes ? gone : checked).push_back(std::move(id));
  try {
    for (const auto& row : db().query(kMissingPins, {pinArray(checked)})) {
      if (auto id = row.str(0)) gone.push_back(*id);
    }
  } catch (const DbError&) {
    return checked;
  }
  if (gone.empty()) return checked;
  // A few hundred members per command; a failed removal leaves those pins for the next read.
  for (size_t i = 0; i < gone.size(); i += kPinRemoveBatch) {
    std::vector<std::string> args{"SREM", std::string(kPinnedOrdersKey)};
    const size_t end = std::min(gone.size(), i + kPinRemoveBatch);
    args.insert(args.end(), gone.begin() + static_cast<std::ptrdiff_t>(i),
                gone.begin() + static_cast<std::ptrdiff_t>(end));
    redisGet().exec(args);
  }
  std::vector<std::string> kept;
  std::sort(gone.begin(), gone.end());
  for (auto& id : checked) {
    if (!std::binary_search(gone.begin(), gone.end(), id)) kept.push_back(std::move(id));
  }
  return kept;
}

// The pinned orders that still exist; none when Redis fails (the pins only order the page).
std::vector<std::string> summaryPins() {
  RedisMembers pins = redisSetMembers(std::string(kPinnedOrdersKey));
  if (pins.error) pins.members.clear();
  return livePins(std::move(pins.members));
}

// The summary's order: the pinned orders first, then the others, each newest first.
constexpr std::string_view kSummaryMerged = "PIN, CREATE_DATE desc, ORDER_ID desc";

// The summary's keys with their pin group: the pinned orders of `pinnedSource`, then the others of
// `otherSource` (the same orders, through a source that suits a walk of every order).
std::string summaryKeys(const std::vector<KeyPart>& pinnedSource, const std::vector<KeyPart>& otherSource,
                        const std::vector<std::string>& pinned, const PageWindow& window, SqlParams& params) {
  constexpr std::string_view columns = "o.ORDER_ID, o.CREATE_DATE";
  if (pinned.empty()) {
    return "SELECT c2.ORDER_ID, c2.CREATE_DATE, 1 AS PIN FROM (" +
           search::keysOfParts(otherSource, columns, kOrderKeysSort, kOrderKeysMerged, window, params) +
           ") c2";
  }
  const std::string pinArg = pinArray(pinned);
  auto withPins = [&](const std::vector<KeyPart>& parts, std::string_view in) {
    std::vector<KeyPart> out = parts;
    for (auto& p : out) {
      p.from += " AND o.ORDER_ID " + std::string(in) + " (SELECT j.V FROM " +
                std::string(search::kValueTable) + ")";
      p.params.emplace_back(pinArg);
    }
    return out;
  };
  // Each group needs no more than the rows up to the end of the window, read in its direction.
  const PageWindow group{window.end(), 0, window.fromEnd};
  std::string keys = "SELECT * FROM ((SELECT c2.*, 0 AS PIN FROM (" +
                     search::keysOfParts(withPins(pinnedSource, "IN"), columns, kOrderKeysSort,
                                         kOrderKeysMerged, group, params) +
                     ") c2) UNION ALL (SELECT c3.*, 1 FROM (" +
                     search::keysOfParts(withPins(otherSource, "NOT IN"), columns, kOrderKeysSort,
                                         kOrderKeysMerged, group, params) +
                     ") c3)) u" + windowClause(kSummaryMerged, window);
  params.emplace_back(window.limit);
  params.emplace_back(window.offset);
  return keys;
}

// A phone filter that nearly every phone holds beside a name filter (an order matches either), nothing
// else narrowing: the phone's planned orders (kept figures) plus, in the same snapshot, those of no phone
// and of the phones it does not match whose name holds the text, through the phone index; nullopt when
// those phones are many.
std::optional<int64_t> nearlyEveryPhoneOrNameOrders(const orderPageReq& in) {
  auto lease = db().acquire();
  lease->exec(kRepeatableRead, {});
  Transaction tx(lease);
  const auto others =
      search::unmatchedValues(*lease, search::Kind::phone, search::TermFigure::plannedOrders, in.phone);
  if (!others) return std::nullopt;
  const std::string phoneLike = search::containsPattern(in.phone);
  const std::string nameLike = search::containsPattern(in.name);
  const int64_t phone =
      search::termFigure(*lease, search::Kind::phone, search::TermFigure::plannedOrders, in.phone);
  const int64_t nameOnly = countOf(
      *lease,
      "SELECT (SELECT COUNT(*) FROM ORDER_INFO o FORCE INDEX (IDX_ORDER_INFO_PHONE_LISTING) WHERE o.PHONE IS "
      "NULL AND o.DELETED = 0 AND o.PLAN_COUNT > 0 AND o.NAME like ?) + (SELECT COUNT(*) FROM " +
          search::distinctValues() + std::string(kPhoneOrders) +
          "WHERE o.DELETED = 0 AND o.PLAN_COUNT > 0 AND " + std::string(kNotPhone) + " AND o.NAME like ?)",
      {nameLike, *others, phoneLike, nameLike});
  tx.commit();
  return phone + nameOnly;
}

void handleRepayPlanOrderList(Request& req, Response& res) {
  orderPageReq in = listRequest(req);
  Page page = pageAsked(in, PageRule::Clamped);
  std::vector<KeyPart> pinnedSource;
  std::vector<KeyPart> otherSource;
  int64_t total = 0;
  auto countParts = [&](std::vector<KeyPart> parts) {
    SqlParams countParams;
    total = countOf(search::countOfParts(parts, countParams), countParams);
    pinnedSource = otherSource = std::move(parts);
  };
  ListFilter f = repayPlanOrderFilter(in);
  const std::string where = f.where + std::string(kHasPlan);
  if (auto parts = containsParts(in, summaryConditions(in), false)) {
    countParts(std::move(*parts));
  } else if (const auto ids = in.orderId.empty() ? std::nullopt : search::matchingOrderIds(in.orderId)) {
    // The matching orders, every condition (their number's too) checked on each.
    KeyPart byId{search::distinctValues() + std::string(kOrdersOfIds) + where, {*ids}};
    byId.params.insert(byId.params.end(), f.params.begin(), f.params.end());
    countParts({std::move(byId)});
  } else {
    // The day's instalments find their orders faster than the orders find theirs.
    const std::string pinnedFrom = "ORDER_INFO o " + where;
    const std::string otherFrom = "ORDER_INFO o " + std::string(dueToday(in) ? "" : kLiveIndex) + where;
    const bool narrowed = !in.orderId.empty() || dueToday(in);
    const auto nearlyEveryPhone =
        narrowed || in.phone.empty() || in.name.empty() ? std::nullopt : nearlyEveryPhoneOrNameOrders(in);
    if (nearlyEveryPhone) {
      total = *nearlyEveryPhone;
    } else if (narrowed || (!in.phone.empty() && !in.name.empty())) {
      total = countOf(std::string(kCountRepayOrders) + pinnedFrom, f.params);
    } else if (!in.phone.empty() || !in.name.empty()) {
      // One "contains" filter alone: from the figures kept for every value.
      const bool byPhone = !in.phone.empty();
      total = search::termFigure(byPhone ? search::Kind::phone : search::Kind::name,
                                 search::TermFigure::plannedOrders, byPhone ? in.phone : in.name);
    } else {
      total = countOf(kCountPlannedOrders, {});
    }
    pinnedSource = {{pinnedFrom, f.params}};
    otherSource = {{otherFrom, f.params}};
  }
  const auto window = pageWindow(total, *page.offset, page.pageSize);
  if (!window)
    return writeListPage(res, total, page.pageNum, page.pageSize, std::vector<OrderRepayPlanOrderRow>{});
  SqlParams params;
  const std::string keys = summaryKeys(pinnedSource, otherSource, summaryPins(), *window, params);
  auto rows = db().query(withKeys(keys, kSelectRepayOrders), params);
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
  writeData(res, 0, "SUCCESS", itemsWrapper(pinArray(livePins(std::move(pins.members)))));
}

}  // namespace orders::listing

}  // namespace vemo
