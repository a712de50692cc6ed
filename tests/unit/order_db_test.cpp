// Order records and plans against a real MariaDB. They run only when VEMO_DB_TESTS is set (with the
// DB_* variables of a database holding the schema); tests/api/test_order_records.py runs them that way
// and checks what they stored.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/config.hpp"
#include "frame/db.hpp"
#include "frame/response.hpp"
#include "orders/store.hpp"
#include "platform/timefmt.hpp"

namespace vemo {
namespace {

// Every order of these tests has an ID starting with this prefix.
constexpr std::string_view kPrefix = "TDB";
// Both the latch count and the number of threads in race(); were they to differ, threads could
// wait forever at the start.
constexpr int kRacers = 8;

// Fixture that opens the database once and offers helpers to clear, build and read orders and
// plans. The tests that store orders clear their own ID prefix before they start, not afterwards,
// so a rerun does not meet its old rows while the stored orders stay available for later checks.
class OrderDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("VEMO_DB_TESTS")) return;
    // gtest can set up a suite more than once in a process, for example with --gtest_repeat; the
    // flag keeps openDB to a single call.
    static std::once_flag once;
    std::call_once(once, [] { openDB(loadConfig()); });
  }

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test reaches db() without the
    // connection opened above.
    if (!std::getenv("VEMO_DB_TESTS")) GTEST_SKIP() << "VEMO_DB_TESTS not set";
  }

  static std::string id(const std::string& suffix) { return std::string(kPrefix) + suffix; }

  // Deletes by prefix, so each test passes its own letter after TDB to leave the orders of the
  // other tests alone. The prefix goes into a LIKE pattern, where % and _ would act as wildcards.
  static void clearOrders(const std::string& idPrefix) {
    db().exec("DELETE FROM ORDER_REPAY_PLAN WHERE ORDER_ID LIKE ?", {idPrefix + "%"});
    db().exec("DELETE FROM ORDER_INFO WHERE ORDER_ID LIKE ?", {idPrefix + "%"});
  }

  // Reads the plan in period order so that it can be compared directly with unpaid(). A NULL
  // becomes -1, which matches no expected period or status.
  static std::vector<std::pair<int64_t, int64_t>> periodsAndStatus(const std::string& orderId) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& r :
         db().query("SELECT PERIOD_NO, STATUS FROM ORDER_REPAY_PLAN WHERE ORDER_ID=? ORDER BY PERIOD_NO",
                    {orderId})) {
      out.emplace_back(r.i64(0).value_or(-1), r.i64(1).value_or(-1));
    }
    return out;
  }

  // The amounts fit six months: 6 x 838.33 is 5029.98, two cents short of 5030.00, which makes the
  // last instalment differ. They stay the same for other terms, where the tests check only periods
  // and statuses. The date at the end of January makes the due dates tell 30-day steps from
  // calendar months.
  static Order monthOrder(const std::string& orderId, int months) {
    Order o;
    o.OrderId = orderId;
    o.Phone = "13700000000";
    o.SumLoan = "5000";
    o.LoanDeadline = std::to_string(months);
    o.DeadlineType = 1;
    o.CreateDate = "2024-01-31 10:00:00";
    o.RepaymentAmount = "5030.00";
    o.MonthlyPayments = "838.33";
    return o;
  }

  // Runs `f` on kRacers threads released at the same moment; returns the messages of what they threw.
  template <class F>
  static std::vector<std::string> race(F f) {
    std::latch start(kRacers);
    std::mutex mu;
    std::vector<std::string> errors;
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
      // The threads share `f` and the locals by reference, so `f` must bear concurrent calls.
      threads.emplace_back([&] {
        // Holds each thread until all have arrived, so that the calls overlap as much as possible
        // instead of following thread creation.
        start.arrive_and_wait();
        // An exception that left the thread function would end the whole process, so failures are
        // collected as text and reported by the test.
        try {
          f();
        } catch (const std::exception& e) {
          std::lock_guard lock(mu);
          errors.push_back(e.what());
        } catch (const Refusal& r) {
          std::lock_guard lock(mu);
          errors.push_back(r.msg);
        }
      });
    }
    // All threads must end before `errors` is read without the lock and before the locals they
    // refer to go away.
    for (auto& t : threads) t.join();
    return errors;
  }

  // The plan expected for an untouched order: periods 1 to n, each with status 0.
  static std::vector<std::pair<int64_t, int64_t>> unpaid(int n) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (int i = 1; i <= n; ++i) out.emplace_back(i, 0);
    return out;
  }
};

TEST_F(OrderDb, ConcurrentFirstViewsStoreOnePlan) {
  clearOrders(id("R"));
  // Repeats the race on ten fresh orders, since a single round could pass by lucky timing.
  for (int k = 0; k < 10; ++k) {
    Order o = monthOrder(id("R" + std::to_string(k)), 6);
    // Stored before the race, so here the threads do find an order row, unlike in the next test.
    insertOrderSelective(o);
    auto errors = race([&] { ensurePlan(o); });
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
    // Duplicate plans would show up as repeated periods, and a partial one as missing periods.
    EXPECT_EQ(periodsAndStatus(o.OrderId), unpaid(6)) << o.OrderId;
  }
}

TEST_F(OrderDb, ConcurrentFirstViewsOfAnOrderWithoutRowStoreOnePlan) {
  // No order row to lock: the (order, period) key decides, and the losers find the winner's plan.
  clearOrders(id("G"));
  for (int k = 0; k < 5; ++k) {
    // The order exists only in memory; insertOrderSelective is deliberately not called.
    Order o = monthOrder(id("G" + std::to_string(k)), 12);
    auto errors = race([&] { ensurePlan(o); });
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(periodsAndStatus(o.OrderId), unpaid(12)) << o.OrderId;
  }
}

TEST_F(OrderDb, ConcurrentRebuildsLeaveOnePlanAllUnpaid) {
  clearOrders(id("B"));
  Order o = monthOrder(id("B1"), 6);
  insertOrderSelective(o);
  ensurePlan(o);
  // Marks period 1 as repaid, so the rebuild has a status and a repayment date to reset.
  db().exec("UPDATE ORDER_REPAY_PLAN SET STATUS=1, REPAY_DATE=NOW() WHERE ORDER_ID=? AND PERIOD_NO=1",
            {o.OrderId});
  // Changed in memory only; the stored order still says 6. The three periods expected below
  // therefore come from the order passed to rebuildPlan.
  o.LoanDeadline = "3";
  auto errors = race([&] { rebuildPlan(o); });
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Periods 4 to 6 of the old plan must be gone and period 1 must be unpaid again, whichever
  // thread rebuilt last.
  EXPECT_EQ(periodsAndStatus(o.OrderId), unpaid(3));
  auto repaid = db().queryOne(
      "SELECT COUNT(*) FROM ORDER_REPAY_PLAN WHERE ORDER_ID=? AND REPAY_DATE IS NOT NULL", {o.OrderId});
  EXPECT_EQ(repaid->i64(0), 0);
}

TEST_F(OrderDb, PlanRowsCarryTheComputedInstalments) {
  clearOrders(id("P"));
  Order o = monthOrder(id("P1"), 6);
  insertOrderSelective(o);
  ensurePlan(o);
  ensurePlan(o);  // a second view finds the plan and stores nothing
  auto rows = db().query(
      "SELECT PERIOD_NO, PHONE, DEADLINE_TYPE, AMOUNT, DUE_DATE, STATUS, REPAY_DATE, CREATE_TIME FROM "
      "ORDER_REPAY_PLAN WHERE ORDER_ID=? ORDER BY PERIOD_NO",
      {o.OrderId});
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].text(3), "838.33");
  // The last instalment takes up the rounding: 5030.00 - 5 x 838.33 = 838.35.
  EXPECT_EQ(rows[5].text(3), "838.35");
  // Due dates advance by 30 days, not by calendar months. January 31 plus 30 days is March 1 in
  // the leap year 2024, and plus 180 days is July 29.
  EXPECT_EQ(*rows[0].time(4), "2024-03-01 10:00:00");
  EXPECT_EQ(*rows[5].time(4), "2024-07-29 10:00:00");
  for (const auto& r : rows) {
    EXPECT_EQ(r.text(1), "13700000000");
    EXPECT_EQ(r.i64(2), 1);
    EXPECT_EQ(r.i64(5), 0);
    EXPECT_TRUE(r.isNull(6));
    // The plan's creation time is that of the order, not the moment when the rows were stored.
    EXPECT_EQ(*r.time(7), "2024-01-31 10:00:00");
  }
  // A term beyond the bound stores nothing and keeps the plan.
  o.LoanDeadline = "361";
  EXPECT_THROW(rebuildPlan(o), Refusal);
  EXPECT_EQ(periodsAndStatus(o.OrderId).size(), 6u);
}

// Walks one order through insert, load, save and partial edit. An unset field and an empty one
// differ throughout: the writers leave unset fields out of the statement, while an empty text is a
// value to store.
TEST_F(OrderDb, LoaderAndSelectiveWriters) {
  clearOrders(id("W"));
  Order o;
  o.OrderId = id("W1");
  o.Phone = "13700000001";
  o.Name = "";  // a present empty text is written as such, not as NULL
  o.CreateDate = "2024-05-06 07:08:09";
  o.Wallet = "0.00";
  o.DeadlineType = 1;
  insertOrderSelective(o);
  // Without an ID nothing is inserted and nothing fails.
  insertOrderSelective(Order{});

  Order got = loadOrder(o.OrderId);
  EXPECT_EQ(got.Phone, "13700000001");
  EXPECT_EQ(got.Name, "");
  // LoanRate was not set on insert, so its column is NULL and loads as an absent value.
  EXPECT_FALSE(got.LoanRate.has_value());
  EXPECT_EQ(*got.CreateDate, "2024-05-06 07:08:09");
  EXPECT_EQ(got.Wallet, "0.00");
  EXPECT_EQ(got.Deleted, 0);  // the column's default

  // A load-modify-save cycle writes the changed fields and keeps the rest.
  got.Status = "2";
  got.Deleted = 1;
  got.RepaymentDate = "2024-06-05 07:08:09";
  saveOrder(got);
  Order again = loadOrder(o.OrderId);  // deleted orders load too
  EXPECT_EQ(again.Status, "2");
  EXPECT_EQ(again.Deleted, 1);
  EXPECT_EQ(*again.RepaymentDate, "2024-06-05 07:08:09");
  EXPECT_EQ(*again.CreateDate, "2024-05-06 07:08:09");

  // Only an ID: no statement, nothing changes.
  Order bare;
  bare.OrderId = o.OrderId;
  saveOrder(bare);
  EXPECT_EQ(loadOrder(o.OrderId).Status, "2");

  // What the generic edit reads: no date-times, so none is written.
  Order f =
      orderFromEdit(JsonBody(R"({"orderId": ")" + o.OrderId + R"(", "wallet": 12.50, "sumLoan": "3000"})"));
  // Dereferencing is fine here because the JSON above sends a wallet. The amount is turned into
  // column text before saving.
  f.Wallet = moneyColumnText(*f.Wallet);
  // The edit carries only the ID, wallet and principal, so the status saved earlier survives.
  saveOrder(f);
  Order applied = loadOrder(o.OrderId);
  EXPECT_EQ(applied.Wallet, "12.50");
  EXPECT_EQ(applied.SumLoan, "3000");
  EXPECT_EQ(applied.Status, "2");

  // The two readers treat a missing order differently: loadOrder throws, findOrder returns an
  // empty optional.
  EXPECT_THROW(loadOrder(id("W-none")), DbError);
  EXPECT_FALSE(findOrder(id("W-none")).has_value());
  // A second insert of the same ID fails.
  EXPECT_THROW(insertOrderSelective(o), DbError);
}

// Reads two orders through the web and the admin column lists. One has a member row and the other
// has none, which shows what comes from the order and what from the join.
TEST_F(OrderDb, ListingReadersJoinTheMember) {
  clearOrders(id("L"));
  // Members are keyed by phone number. Both are removed first, so the insert cannot collide and
  // the second order surely has no member.
  db().exec("DELETE FROM MEMBER_INFO WHERE ID IN ('13700000002','13700000003')");
  db().exec(
      "INSERT INTO MEMBER_INFO (ID, NAME, BALANCE, WITHDRAWAL, DEVICE_TYPE) VALUES "
      "('13700000002', NULL, 100.50, 0, 'ios')");
  Order a;
  a.OrderId = id("L1");
  a.Phone = "13700000002";
  a.Name = "order name";
  a.Wallet = "0.00";
  insertOrderSelective(a);
  Order b;
  b.OrderId = id("L2");
  b.Phone = "13700000003";  // no member row
  b.Name = "gone";
  insertOrderSelective(b);

  // The select constant stops before FROM, so the caller adds the tables under the aliases o and
  // m. The LEFT JOIN keeps orders whose member is gone.
  auto web = scanWebOrderInfo(db().query(
      std::string(kWebOrderInfoSelect) + " FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE = m.ID WHERE "
                                         "o.ORDER_ID LIKE ? ORDER BY o.ORDER_ID",
      {id("L") + "%"}));
  ASSERT_EQ(web.size(), 2u);
  EXPECT_EQ(web[0].order.Phone, "13700000002");
  EXPECT_EQ(web[0].order.Name, "order name");  // the member's NAME is NULL
  EXPECT_EQ(web[0].order.Wallet, "0.00");
  EXPECT_EQ(web[0].balance->value, 100.5);
  EXPECT_FALSE(web[0].deviceType.has_value());  // member answers never carry the login fields
  EXPECT_EQ(web[1].order.Phone, "13700000003");
  EXPECT_EQ(web[1].order.Name, "gone");
  EXPECT_FALSE(web[1].balance.has_value());
  // Absent because the second order was inserted without a wallet, not because its member is
  // missing.
  EXPECT_FALSE(web[1].order.Wallet.has_value());

  auto admin = scanOrderInfo(db().query(
      std::string(kAdminOrderInfoSelect) + " FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE=m.ID WHERE "
                                           "o.ORDER_ID LIKE ? ORDER BY o.ORDER_ID",
      {id("L") + "%"}));
  ASSERT_EQ(admin.size(), 2u);
  // The admin reader does fill the device type that the web reader leaves out.
  EXPECT_EQ(admin[0].deviceType, "ios");
  std::string json = encodeRecord(admin[0]);
  // Amounts are written as bare JSON numbers that keep their two decimals, so 0.00 does not shrink
  // to 0.
  EXPECT_NE(json.find("\"wallet\":0.00"), std::string::npos) << json;
  EXPECT_NE(json.find("\"balance\":100.50"), std::string::npos) << json;
  // A missing amount is still written, as null, rather than dropped from the record.
  EXPECT_NE(encodeRecord(admin[1]).find("\"wallet\":null,"), std::string::npos);
  db().exec("DELETE FROM MEMBER_INFO WHERE ID IN ('13700000002','13700000003')");
}

// Keeps three outcomes apart: a row flagged as deleted is still found, a row of NULLs is found
// with empty fields, and a missing row gives an empty optional.
TEST_F(OrderDb, WordsLookUpFindsDeletedWords) {
  db().exec("DELETE FROM CONFIG_ORDER_WORDS WHERE TIPS_ID IN ('TDB1','TDB2')");
  db().exec(
      "INSERT INTO CONFIG_ORDER_WORDS (TIPS_ID, TIPS_NAME, LOAN_ORDER_STATUS, LOAN_ORDER_CONTENT, DELETED) "
      "VALUES ('TDB1', '提现中', 6, '转账中', 1), ('TDB2', NULL, NULL, NULL, 0)");
  auto deleted = findWords("TDB1");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->tipsId, "TDB1");
  EXPECT_EQ(deleted->tipsName, "提现中");
  EXPECT_EQ(deleted->loanOrderStatus, 6);
  EXPECT_EQ(deleted->loanOrderContent, "转账中");
  auto empty = findWords("TDB2");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->tipsName.has_value() || empty->loanOrderStatus.has_value() ||
               empty->loanOrderContent.has_value());
  EXPECT_FALSE(findWords("TDB3").has_value());
  db().exec("DELETE FROM CONFIG_ORDER_WORDS WHERE TIPS_ID IN ('TDB1','TDB2')");
}

TEST_F(OrderDb, FeeRateLookUp) {
  // The test overwrites this shared settings row, so the old value is kept here and written back
  // at the end.
  auto saved = db().queryOne("SELECT FEE_RATES FROM CONFIG_LOAN WHERE L_ID='1'");
  struct Case {
    std::optional<std::string> stored;
    std::string term;
    bool found;
    std::string text;
    std::string rate;  // fmtDec(rate, 4)
  };
  // The key must equal the term exactly: "12 months" does not find "12", nor " 6" the key "6".
  // With a repeated key the last value wins. A value that is no number still counts as found, with
  // its JSON text and a rate of 0, whereas NULL, blank, malformed or non-object settings give
  // found = false.
  const std::vector<Case> cases = {
      {R"({"3":0.3,"6":0.6})", "6", true, "0.6", "0.6000"},
      {R"({"6":"0.6"})", "6", true, "0.6", "0.6000"},
      {R"( {"6" : 1.50 } )", "6", true, "1.50", "1.5000"},
      {R"({"6":1e0})", "6", true, "1e0", "1.0000"},
      {R"({"6":null})", "6", true, "null", "0.0000"},
      {R"({"6":true})", "6", true, "true", "0.0000"},
      {R"({"6":{"a":1}})", "6", true, R"({"a":1})", "0.0000"},
      {R"({"6":1,"6":2})", "6", true, "2", "2.0000"},
      {R"({"12":1.2})", "12 months", false, "", "0.0000"},
      {R"({"6":0.6})", " 6", false, "", "0.0000"},
      {"null", "6", false, "", "0.0000"},
      {"[1,2]", "6", false, "", "0.0000"},
      {"not json", "6", false, "", "0.0000"},
      {"   ", "6", false, "", "0.0000"},
      {std::nullopt, "6", false, "", "0.0000"},
  };
  for (const auto& c : cases) {
    // An empty optional is bound as SQL NULL, which is how the last case stores a missing setting.
    db().exec("UPDATE CONFIG_LOAN SET FEE_RATES=? WHERE L_ID='1'", {sqlParam(c.stored)});
    FeeRate got = loanFeeRateRaw(c.term);
    EXPECT_EQ(got.found, c.found) << c.stored.value_or("NULL");
    EXPECT_EQ(got.text, c.text) << c.stored.value_or("NULL");
    EXPECT_EQ(fmtDec(got.rate, 4), c.rate) << c.stored.value_or("NULL");
  }
  // Writes NULL when the column was NULL before.
  db().exec("UPDATE CONFIG_LOAN SET FEE_RATES=? WHERE L_ID='1'",
            {sqlParam(saved ? saved->str(0) : std::nullopt)});
}

TEST_F(OrderDb, DayLoanBandLookUpIsInclusive) {
  // Empties the whole table, so the three bands below are the only ones that can match.
  db().exec("DELETE FROM CONFIG_DAY_LOAN");
  db().exec(
      "INSERT INTO CONFIG_DAY_LOAN (MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY) VALUES "
      "(1000, 4999.99, 50, 90), (5000, 9000, NULL, 120.5), (9999999999999999.98, 9999999999999999.99, 1, 2)");
  struct Case {
    std::string principal;
    bool found;
    std::string fee7, fee14;
  };
  // Both bounds belong to a band, and the principal is not rounded first: 4999.995 falls between
  // 4999.99 and 5000 and finds nothing. The 5000 band has no 7-day fee, which reads as 0.00.
  // Values of 1e400 and -1e400 are beyond a double, yet simply find no band.
  for (const Case& c : std::vector<Case>{{"1000", true, "50.00", "90.00"},
                                         {"4999.99", true, "50.00", "90.00"},
                                         {"4999.995", false, "0.00", "0.00"},
                                         {"5000", true, "0.00", "120.50"},
                                         {"9000", true, "0.00", "120.50"},
                                         {"999.99", false, "0.00", "0.00"},
                                         {"1e400", false, "0.00", "0.00"},
                                         {"-1e400", false, "0.00", "0.00"},
                                         // Beyond what a double tells apart from the band's bounds.
                                         {"9999999999999999.985", true, "1.00", "2.00"},
                                         {"9999999999999999.995", false, "0.00", "0.00"},
                                         {"9999999999999999.975", false, "0.00", "0.00"}}) {
    DayLoanFee got = findDayLoanFee(parseDec(c.principal));
    EXPECT_EQ(got.found, c.found) << c.principal;
    EXPECT_EQ(fmtDec(got.fee7, 2), c.fee7) << c.principal;
    EXPECT_EQ(fmtDec(got.fee14, 2), c.fee14) << c.principal;
  }
  // A day loan priced through the settings: 14 days take the 14-day fee.
  Order o;
  o.OrderId = id("D1");
  o.SumLoan = "1000";
  o.DeadlineType = 2;
  o.LoanDeadlineDay = 14;
  o.CreateDate = "2024-01-31 10:00:00";
  // Relies on the bands inserted above: 1000 falls in the first one, whose 14-day fee is 90,
  // giving 1000 + 90 = 1090.00.
  recalcLoanInfo(o);
  EXPECT_EQ(o.RepaymentAmount, "1090.00");
  // The term was never set on this order; it is filled in from the day count.
  EXPECT_EQ(o.LoanDeadline, "14");
}

}  // namespace
}  // namespace vemo
