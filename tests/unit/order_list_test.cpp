/*
 * Follows a listing request from its JSON body to the SQL condition built from it.
 * orderPageReqFromJson decodes the body leniently, mergeParam then fills empty top-level fields
 * from the nested param object, and three builders turn the request into WHERE text plus a list of
 * bound values. The values must stand in the order of the placeholders, so both halves are
 * compared. The last test pins the JSON of the repayment plan rows.
 */
#include "orders/list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vemo {
namespace {

// std::get throws if a parameter holds another type, so this helper suits only filters that bind
// their values as text.
std::vector<std::string> texts(const SqlParams& params) {
  std::vector<std::string> out;
  for (const auto& p : params) out.push_back(std::get<std::string>(p));
  return out;
}

TEST(OrderPageReq, DecodesIntegersStringsAndParam) {
  // A value of the wrong type leaves its own field at the default and does not stop the rest:
  // status is still read after the bad name.
  orderPageReq r = orderPageReqFromJson(
      R"({"pageNum": 2, "pageSize": "10", "param": {"phone": "138"}, "name": 5, "status": "2"})");
  EXPECT_EQ(r.pageNum, 2);
  EXPECT_EQ(r.pageSize, 0);  // a string is not an integer
  EXPECT_EQ(r.name, "");     // a number is not a string
  EXPECT_EQ(r.status, "2");
  EXPECT_EQ(r.param["phone"], "138");

  // Unreadable input gives a default request whose param is still an object, so later lookups by
  // key work.
  orderPageReq bad = orderPageReqFromJson("not json");
  EXPECT_EQ(bad.pageNum, 0);
  EXPECT_TRUE(bad.param.is_object());
  orderPageReq listParam = orderPageReqFromJson(R"({"param": ["phone"]})");
  EXPECT_TRUE(listParam.param.empty());
}

TEST(MergeParam, TakesOnlyStringsAndNeverOverridesATopLevelValue) {
  orderPageReq r = orderPageReqFromJson(
      R"({"phone": "139", "param": {"phone": "138", "name": "Li", "orderId": 12, "status": true,
          "channelCode": null, "startTime": "2024-01-01", "endTime": "", "dueToday": "1"}})");
  mergeParam(r);
  EXPECT_EQ(r.phone, "139");
  EXPECT_EQ(r.name, "Li");
  EXPECT_EQ(r.orderId, "");
  EXPECT_EQ(r.status, "");
  EXPECT_EQ(r.channelCode, "");
  EXPECT_EQ(r.startTime, "2024-01-01");
  EXPECT_EQ(r.endTime, "");
  EXPECT_EQ(r.dueToday, "1");

  // A number is skipped even when the top-level field is empty, so it is not turned into text.
  orderPageReq numeric = orderPageReqFromJson(R"({"param": {"phone": 138}})");
  mergeParam(numeric);
  EXPECT_EQ(numeric.phone, "");
}

TEST(OrderListFilter, ConditionsInOrderWithBoundValues) {
  orderPageReq r;
  EXPECT_EQ(orderListFilter(r).where, "WHERE o.DELETED = 0");
  EXPECT_TRUE(orderListFilter(r).params.empty());

  r.phone = "138";
  r.name = "Li";
  r.status = "2";
  r.channelCode = "CH";
  r.startTime = "2024-01-01";
  r.endTime = "2024-02-01";
  // This listing filters on neither orderId nor dueToday; both are set to show that they add no
  // condition.
  r.orderId = "ignored";
  r.dueToday = "1";
  ListFilter f = orderListFilter(r);
  // Phone and name are alternatives inside one bracket. The name is bound twice, for the order's
  // own name and the member's, which makes seven values for seven placeholders.
  EXPECT_EQ(f.where,
            "WHERE o.DELETED = 0 AND (o.PHONE like ? OR (o.NAME like ? OR o.PHONE IN (SELECT m.ID FROM "
            "MEMBER_INFO m "
            "WHERE m.NAME like ?))) AND o.STATUS = ? AND o.CHANNEL_CODE = ? AND o.CREATE_DATE >= ? AND ? >= "
            "o.CREATE_DATE");
  EXPECT_EQ(texts(f.params),
            (std::vector<std::string>{"%138%", "%Li%", "%Li%", "2", "CH", "2024-01-01", "2024-02-01"}));

  orderPageReq nameOnly;
  // The quote and semicolon must turn up in the bound value alone, with the statement text
  // unchanged.
  nameOnly.name = "O'Brien; DROP TABLE ORDER_INFO";
  ListFilter n = orderListFilter(nameOnly);
  EXPECT_EQ(n.where,
            "WHERE o.DELETED = 0 AND ((o.NAME like ? OR o.PHONE IN (SELECT m.ID FROM MEMBER_INFO m WHERE "
            "m.NAME like "
            "?)))");
  EXPECT_EQ(texts(n.params)[0], "%O'Brien; DROP TABLE ORDER_INFO%");
}

TEST(RepayPlanListFilter, ConditionsInOrder) {
  orderPageReq r;
  // The order's state is read from the instalment, which carries it.
  EXPECT_EQ(repayPlanListFilter(r).where, "WHERE 1 = 1 AND p.ORDER_LISTED = 1");
  r.phone = "1";
  r.name = "2";
  r.orderId = "3";
  r.status = "0";
  r.channelCode = "ignored";
  // Unlike the order listing, phone and name are joined with AND here, and channelCode adds
  // nothing.
  ListFilter f = repayPlanListFilter(r);
  // An order number of ASCII digits alone is compared as bytes; any other in the column's collation.
  EXPECT_EQ(f.where,
            "WHERE 1 = 1 AND p.PHONE like ? AND o.NAME like ? AND CAST(p.ORDER_ID AS BINARY) like ? AND "
            "p.STATUS = ? AND p.ORDER_LISTED = 1");
  EXPECT_EQ(texts(f.params), (std::vector<std::string>{"%1%", "%2%", "%3%", "0"}));
  // The fourth text is a full-width digit, which is not ASCII. One character outside 0-9 is enough
  // to lose the binary comparison.
  for (const char* text : {"E3", "3 ", "3%", "３", "-3"}) {
    r.orderId = text;
    EXPECT_EQ(repayPlanListFilter(r).where,
              "WHERE 1 = 1 AND p.PHONE like ? AND o.NAME like ? AND p.ORDER_ID like ? AND p.STATUS = ? AND "
              "p.ORDER_LISTED = 1")
        << text;
  }
}

TEST(RepayPlanOrderFilter, DueTodayOnlyForOneAndTrue) {
  const std::string dueToday =
      "EXISTS (SELECT 1 FROM ORDER_REPAY_PLAN p2 WHERE p2.ORDER_ID = o.ORDER_ID AND p2.STATUS = 0 AND "
      "p2.DUE_DATE >= CURDATE() AND p2.DUE_DATE < CURDATE() + INTERVAL 1 DAY)";
  for (const char* v : {"1", "true"}) {
    orderPageReq r;
    r.dueToday = v;
    EXPECT_EQ(repayPlanOrderFilter(r).where, "WHERE 1 = 1 AND " + dueToday + " AND o.DELETED = 0") << v;
  }
  // The match is exact, so other capitals or a leading space add no condition and raise no error.
  for (const char* v : {"", "True", "TRUE", "yes", "0", " 1", "false"}) {
    orderPageReq r;
    r.dueToday = v;
    EXPECT_EQ(repayPlanOrderFilter(r).where, "WHERE 1 = 1 AND o.DELETED = 0") << v;
  }
  orderPageReq r;
  r.phone = "138";
  r.name = "Li";
  r.orderId = "0101";
  r.status = "ignored";
  // Phone and name are alternatives again, and status is not used by this filter.
  ListFilter f = repayPlanOrderFilter(r);
  EXPECT_EQ(f.where,
            "WHERE 1 = 1 AND (o.PHONE like ? OR o.NAME like ?) AND CAST(o.ORDER_ID AS BINARY) like ? AND "
            "o.DELETED = 0");
  EXPECT_EQ(texts(f.params), (std::vector<std::string>{"%138%", "%Li%", "%0101%"}));
}

TEST(RepayPlanRows, WriteEveryKeyInOrderWithNulls) {
  OrderRepayPlanRow p;
  p.id = 7;
  // A Dec2 is written as a bare number, not as a quoted string.
  p.amount = Dec2{838.33};
  p.dueDate = "2024-03-01 10:00:00";
  EXPECT_EQ(
      encodeRecord(p),
      R"({"id":7,"orderId":null,"phone":null,"periodNo":null,"deadlineType":null,"amount":838.33,)"
      R"("dueDate":"2024-03-01 10:00:00","status":null,"repayDate":null,"createTime":null,"name":null,)"
      R"("sumLoan":null,"loanDeadline":null,"repaymentAmount":null,"totalPeriods":null,"paidCount":null})");
  OrderRepayPlanOrderRow o;
  o.plan.orderId = "1";
  o.overdueDays = 3;
  std::string json = encodeRecord(o);
  // The plan's keys come first and the order row's three extra keys close the object.
  EXPECT_NE(json.find(R"("paidCount":null,"nextDueDate":null,"lastRepayDate":null,"overdueDays":3})"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace vemo
