#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/router.hpp"
#include "platform/json.hpp"
#include "platform/money.hpp"
#include "platform/sql.hpp"

namespace vemo {

namespace orders::search {
struct NamedMembers;
}

// Redis set of the pinned order IDs; the repayment summary lists them first.
inline constexpr std::string_view kPinnedOrdersKey = "vemo:repay:pinned";

// The request of the three back-office listings. Absent integers are 0, absent strings empty.
struct orderPageReq {
  int64_t pageNum = 0;
  int64_t pageSize = 0;
  ordered_json param = ordered_json::object();
  std::string phone;
  std::string name;
  std::string orderId;
  std::string status;
  std::string channelCode;
  std::string startTime;
  std::string endTime;
  std::string dueToday;
};

orderPageReq orderPageReqFromJson(std::string_view bodyText);

// Fills each empty filter from `param` when `param` holds that key as a JSON string.
void mergeParam(orderPageReq& req);

// The conditions of a listing ("WHERE ..." with " AND " between them) and their bound values.
struct ListFilter {
  std::string where;
  SqlParams params;
};
ListFilter orderListFilter(const orderPageReq& req);
// The same with the keys of the members whose name holds the name filter's text read first.
ListFilter orderListFilter(const orderPageReq& req, const orders::search::NamedMembers& namedMembers);
// The instalment list's conditions, the order's name read from `nameColumn`: the joined order's, or the
// copy kept on the instalment ("p.ORDER_NAME").
ListFilter repayPlanListFilter(const orderPageReq& req, std::string_view nameColumn = "o.NAME");
ListFilter repayPlanOrderFilter(const orderPageReq& req);

// One instalment with columns of its order.
struct OrderRepayPlanRow {
  std::optional<int64_t> id;
  std::optional<std::string> orderId;
  std::optional<std::string> phone;
  std::optional<int64_t> periodNo;
  std::optional<int64_t> deadlineType;
  std::optional<Dec2> amount;
  std::optional<std::string> dueDate;
  std::optional<int64_t> status;
  std::optional<std::string> repayDate;
  std::optional<std::string> createTime;
  std::optional<std::string> name;
  std::optional<std::string> sumLoan;
  std::optional<std::string> loanDeadline;
  std::optional<std::string> repaymentAmount;
  std::optional<int64_t> totalPeriods;
  std::optional<int64_t> paidCount;
};

// One order's repayment progress.
struct OrderRepayPlanOrderRow {
  OrderRepayPlanRow plan;
  std::optional<std::string> nextDueDate;
  std::optional<std::string> lastRepayDate;
  std::optional<int64_t> overdueDays;
};

void writeJson(JsonWriter& w, const OrderRepayPlanRow& r);
void writeJson(JsonWriter& w, const OrderRepayPlanOrderRow& r);

// Readers of the listing rows; a row that does not convert throws DbError.
std::vector<OrderRepayPlanRow> scanRepayPlans(const Rows& rows);
std::vector<OrderRepayPlanOrderRow> scanRepayPlanOrders(const Rows& rows);

}  // namespace vemo
