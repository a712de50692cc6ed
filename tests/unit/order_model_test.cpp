/*
 * Exercises the order record whose columns are described by one table, kOrderTable, with OrderView
 * choosing a subset by key. The tests take that record through its select lists, reading of
 * database rows, JSON output, JSON edits, and selective insert and update statements. Rows are
 * read by position, so the select list and the reader must agree on column order and count. The
 * later tests price an order, split it into instalments and check the shape of new record IDs.
 */
#include "orders/model.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/ids.hpp"
#include "frame/response.hpp"
#include "platform/timefmt.hpp"

namespace vemo {
namespace {

using Cols = std::vector<std::optional<std::string>>;

// The statements other code and the database's plans were written against: the derived lists must
// stay these texts.
TEST(OrderTable, SelectListsInTableOrder) {
  EXPECT_EQ(
      selectList(OrderView::all(), false),
      "ORDER_ID, PHONE, NAME, LOAN_DEADLINE, DEADLINE_TYPE, LOAN_DEADLINE_DAY, LOAN_PURPOSE, LOAN_RATE, "
      "SUM_LOAN, MONTHLY_PAYMENTS, MONTH_PAY_DAY, CREATE_DATE, STATUS, STATUS_NAME, STATUS_CONTENT, "
      "EVER_APPROVED, WALLET, REPAYMENT_AMOUNT, REPAYMENT_DATE, DELETED, DRAW_CODE, BANK_NAME, BANK_CARD, "
      "BANK_CARD_INIT, BANK_CARD_UPDATE, SUM_LOAN_INIT, SUM_LOAN_UPDATE, CHANNEL_CODE, CHANNEL_NAME, "
      "WITHDRAWAL_DATE");
  // The joined form prefers the member's ID and name, and COALESCE falls back to the order's own
  // PHONE and NAME when the member has none.
  const std::string web =
      "SELECT o.ORDER_ID, COALESCE(m.ID, o.PHONE) as PHONE, COALESCE(m.NAME, o.NAME) as NAME, "
      "o.LOAN_DEADLINE, o.DEADLINE_TYPE, o.LOAN_DEADLINE_DAY, o.LOAN_PURPOSE, o.LOAN_RATE, o.SUM_LOAN, "
      "o.MONTHLY_PAYMENTS, o.MONTH_PAY_DAY, o.CREATE_DATE, o.STATUS, o.STATUS_NAME, o.STATUS_CONTENT, "
      "o.EVER_APPROVED, o.WALLET, o.REPAYMENT_AMOUNT, o.REPAYMENT_DATE, o.DELETED, o.DRAW_CODE, o.BANK_NAME, "
      "o.BANK_CARD, o.BANK_CARD_INIT, o.BANK_CARD_UPDATE, o.SUM_LOAN_INIT, o.SUM_LOAN_UPDATE, "
      "o.CHANNEL_CODE, "
      "o.CHANNEL_NAME, o.WITHDRAWAL_DATE, m.BALANCE, m.WITHDRAWAL";
  EXPECT_EQ(orderInfoSelect(false), web);
  EXPECT_EQ(orderInfoSelect(true),
            web + ", m.DEVICE_TYPE, m.LAST_LOGIN_IP, m.LAST_LOGIN_COUNTRY, m.LAST_LOGIN_CITY");
  // A partial view keeps the COALESCE for NAME, so a short listing shows the same name as the full
  // one.
  EXPECT_EQ(selectList(OrderView{"orderId", "name", "createDate"}, true),
            "o.ORDER_ID, COALESCE(m.NAME, o.NAME) as NAME, o.CREATE_DATE");
}

TEST(OrderTable, EveryColumnOnceWithItsKindsField) {
  EXPECT_EQ(OrderView::all().size(), 30u);
  // Compares each pair of entries once. A repeated name would put a column twice in a statement,
  // and a repeated key would do the same in the JSON.
  for (size_t i = 0; i < std::size(kOrderTable); ++i) {
    const OrderColumn& c = kOrderTable[i];
    for (size_t j = i + 1; j < std::size(kOrderTable); ++j) {
      EXPECT_NE(c.name, kOrderTable[j].name);
      EXPECT_NE(c.key, kOrderTable[j].key);
    }
    // The field is a variant of member pointers. Comparing both ways ties kind and type together:
    // Int goes with an optional integer and Id with a plain string, and neither may occur without
    // the other.
    const bool integer = std::holds_alternative<std::optional<int64_t> Order::*>(c.field);
    const bool id = std::holds_alternative<std::string Order::*>(c.field);
    EXPECT_EQ(integer, c.kind == ColumnKind::Int) << c.name;
    EXPECT_EQ(id, c.kind == ColumnKind::Id) << c.name;
  }
  EXPECT_THROW(OrderView{"noSuchKey"}, std::logic_error);
}

TEST(OrderColumns, SelectiveStatementsInTableOrder) {
  Order o;
  o.OrderId = "0131";
  // With false the ID is left out, so an order that holds nothing but its ID has no columns to
  // update.
  EXPECT_TRUE(presentColumns(o, false).empty());
  // Fields are set out of table order on purpose; the statements below must still follow the
  // table. The empty name counts as present, since only an unset field is skipped.
  o.WithdrawalDate = "2024-02-03 04:05:06";
  o.Name = "";
  o.Wallet = "0.00";
  o.Phone = "138";
  o.EverApproved = 1;
  SelectiveColumns insert = presentColumns(o, true);
  EXPECT_EQ(insert.insertSql("ORDER_INFO", ", ", ", "),
            "INSERT INTO ORDER_INFO (ORDER_ID, PHONE, NAME, EVER_APPROVED, WALLET, WITHDRAWAL_DATE) VALUES "
            "(?, ?, ?, "
            "?, ?, ?)");
  // The wallet is bound as its exact decimal text, never as a double.
  EXPECT_EQ(insert.params(), (SqlParams{std::string("0131"), std::string("138"), std::string(""), int64_t{1},
                                        std::string("0.00"), std::string("2024-02-03 04:05:06")}));
  // ORDER_ID is absent from the SET list and stands only in the WHERE text passed in, which brings
  // a placeholder of its own.
  EXPECT_EQ(
      presentColumns(o, false).updateSql("ORDER_INFO", "=?", " WHERE ORDER_ID=?"),
      "UPDATE ORDER_INFO SET PHONE=?, NAME=?, EVER_APPROVED=?, WALLET=?, WITHDRAWAL_DATE=? WHERE ORDER_ID=?");
}

// Builds a full row of 30 columns by position: 0 is ORDER_ID, 4 DEADLINE_TYPE, 11 CREATE_DATE and
// 16 WALLET, with the others null. These indexes follow OrderView::all(), so they must move if a
// column is inserted ahead of them.
Cols orderRow(std::string createDate, std::optional<std::string> wallet) {
  Cols c(30);
  c[0] = "01";
  c[4] = "2";
  c[11] = std::move(createDate);
  c[16] = std::move(wallet);
  return c;
}

// The loader keeps date-times it can read as local times, the account view drops the others, the
// listings show them as stored.
TEST(OrderRows, DateTimesAndAmountsByReader) {
  struct Case {
    std::string stored;
    std::optional<std::string> record;  // nothing: the read fails
    std::optional<std::string> lenient;
    std::string display;
  };
  // Fractions of a second are dropped and a bare date becomes midnight in all three modes; only
  // the unreadable text tells the modes apart.
  const std::vector<Case> cases = {
      {"2024-02-03 04:05:06", "2024-02-03 04:05:06", "2024-02-03 04:05:06", "2024-02-03 04:05:06"},
      {"2024-02-03 04:05:06.250000", "2024-02-03 04:05:06", "2024-02-03 04:05:06", "2024-02-03 04:05:06"},
      {"2024-02-03", "2024-02-03 00:00:00", "2024-02-03 00:00:00", "2024-02-03 00:00:00"},
      {"garbage", std::nullopt, std::nullopt, "garbage"},
  };
  for (const auto& c : cases) {
    Row row(orderRow(c.stored, "12.5"));
    if (c.record) {
      EXPECT_EQ(readOrder(row, OrderView::all(), RowRead::Record).CreateDate, c.record) << c.stored;
    } else {
      EXPECT_THROW(readOrder(row, OrderView::all(), RowRead::Record), DbError) << c.stored;
    }
    EXPECT_EQ(readOrder(row, OrderView::all(), RowRead::Lenient).CreateDate, c.lenient) << c.stored;
    Order shown = readOrder(row, OrderView::all(), RowRead::Display);
    EXPECT_EQ(shown.CreateDate, c.display) << c.stored;
    EXPECT_EQ(shown.DeadlineType, 2);
    EXPECT_EQ(shown.Wallet, "12.5");
  }
  // The loader keeps an amount's text whatever it is; a listing must show it as a number.
  Row odd(orderRow("2024-02-03 04:05:06", "abc"));
  EXPECT_EQ(readOrder(odd, OrderView::all(), RowRead::Record).Wallet, "abc");
  EXPECT_THROW(readOrder(odd, OrderView::all(), RowRead::Display), DbError);
  // No ID, an integer that is none, too few columns: the read fails.
  Cols noId = orderRow("2024-02-03 04:05:06", std::nullopt);
  noId[0].reset();
  EXPECT_THROW(readOrder(Row(noId), OrderView::all(), RowRead::Record), DbError);
  // The ID is valid here, so the failure comes from the integer column alone.
  Cols badInt = orderRow("2024-02-03 04:05:06", std::nullopt);
  badInt[4] = "x";
  EXPECT_THROW(readOrder(Row(badInt), OrderView::all(), RowRead::Record), DbError);
  EXPECT_THROW(readOrder(Row(Cols(29)), OrderView::all(), RowRead::Record), DbError);
}

// The listings' JSON: every order key in table order, then the member's; every key always written.
TEST(OrderInfoJson, KeysInOrderWithNulls) {
  Cols cols = orderRow("2024-02-03 04:05:06.0", "1234.5");
  // Index 1 is PHONE, 8 SUM_LOAN and 15 EVER_APPROVED. In the output the principal stays a quoted
  // string, while the wallet becomes a number with two decimals: "1234.5" is written as 1234.50.
  cols[1] = "138";
  cols[8] = "5000";
  cols[15] = "1";
  // Adds the member's BALANCE and WITHDRAWAL, in the order in which the select list ends, making
  // 32 columns.
  cols.insert(cols.end(), {"100.5", std::nullopt});
  OrderInfo web = orderInfoFromRow(Row(cols), false);
  EXPECT_EQ(
      encodeRecord(web),
      R"({"orderId":"01","phone":"138","name":null,"loanDeadline":null,"deadlineType":2,)"
      R"("loanDeadlineDay":null,"loanPurpose":null,"loanRate":null,"sumLoan":"5000","monthlyPayments":null,)"
      R"("monthPayDay":null,"createDate":"2024-02-03 04:05:06","status":null,"statusName":null,)"
      R"("statusContent":null,"everApproved":1,"wallet":1234.50,"repaymentAmount":null,)"
      R"("repaymentDate":null,"deleted":null,"drawCode":null,"bankName":null,"bankCard":null,)"
      R"("bankCardInit":null,"bankCardUpdate":null,"sumLoanInit":null,"sumLoanUpdate":null,)"
      R"("channelCode":null,"channelName":null,"withdrawalDate":null,"balance":100.50,"withdrawal":null,)"
      R"("deviceType":null,"lastLoginIp":null,"lastLoginCountry":null,"lastLoginCity":null})");
  // The back office's row has four more columns; either reader refuses the other's row.
  EXPECT_THROW(orderInfoFromRow(Row(cols), true), DbError);
  // The back office's row now has 36 columns, which is why the reader without the flag must refuse
  // it below.
  cols.insert(cols.end(), {"ios", "1.2.3.4", "CN", std::nullopt});
  OrderInfo admin = orderInfoFromRow(Row(cols), true);
  EXPECT_EQ(admin.deviceType, "ios");
  EXPECT_EQ(admin.lastLoginIp, "1.2.3.4");
  EXPECT_EQ(admin.lastLoginCountry, "CN");
  EXPECT_FALSE(admin.lastLoginCity.has_value());
  EXPECT_THROW(orderInfoFromRow(Row(cols), false), DbError);
}

TEST(OrderView, WritesItsKeysInItsOrder) {
  Order o;
  o.OrderId = "7";
  o.StatusName = "审核中";
  o.CreateDate = "2024-02-03 04:05:06";
  JsonWriter w;
  // writeFields emits keys and values only, so the caller opens and closes the object. The unset
  // status is still written, as null.
  w.beginObject();
  writeFields(w, o, OrderView{"statusName", "createDate", "orderId", "status"});
  w.endObject();
  EXPECT_EQ(w.str(),
            R"({"statusName":"审核中","createDate":"2024-02-03 04:05:06","orderId":"7","status":null})");
}

// The generic edit reads every field but the date-times; a wallet that is not a number ends the body.
TEST(OrderEdit, ReadsEditableFieldsLeniently) {
  JsonBody full = orderEditBody(
      R"({"orderId":"9","phone":"138","deadlineType":2,"wallet":12.50,"createDate":"2024-01-01 00:00:00",)"
      R"("withdrawalDate":"2024-01-01 00:00:00","status":"2","deleted":1,"channelName":"c"})");
  // The wallet keeps its final zero because the number's text is taken, not a converted value.
  // Both date-times are skipped without ending the body.
  Order o = orderFromEdit(full);
  EXPECT_TRUE(full.complete());
  EXPECT_EQ(o.OrderId, "9");
  EXPECT_EQ(o.Phone, "138");
  EXPECT_EQ(o.DeadlineType, 2);
  EXPECT_EQ(o.Wallet, "12.50");
  EXPECT_EQ(o.Status, "2");
  EXPECT_EQ(o.Deleted, 1);
  EXPECT_EQ(o.ChannelName, "c");
  EXPECT_FALSE(o.CreateDate.has_value());
  EXPECT_FALSE(o.WithdrawalDate.has_value());

  // Here the wallet is a quoted string, which stops the reading. The orderId before it is kept and
  // the status after it is lost, although STATUS precedes WALLET in the table: the body's order
  // decides. complete() is how a caller learns that the order is partial.
  JsonBody cut = orderEditBody(R"({"orderId":"9","wallet":"12.50","status":"2"})");
  Order partial = orderFromEdit(cut);
  EXPECT_FALSE(cut.complete());
  EXPECT_EQ(partial.OrderId, "9");
  EXPECT_FALSE(partial.Wallet.has_value());
  EXPECT_FALSE(partial.Status.has_value());

  // An ID of the wrong type reads as empty and does not throw, so a caller must check for an empty
  // ID.
  EXPECT_EQ(orderFromEdit(orderEditBody(R"({"orderId":5})")).OrderId, "");
}

// The order's pricing goes through the loan arithmetic and answers a bad term with the refusal.
TEST(OrderTerms, PricingKeepsDateTimesAsTextsAndRefusesBadTerms) {
  Order o;
  o.OrderId = "1";
  o.SumLoan = "1000";
  o.DeadlineType = 2;
  o.LoanDeadlineDay = 14;
  o.CreateDate = "2024-01-31 10:00:00";
  // A day loan does not consult the monthly rate, so that callback may be null. The 14-day fee
  // gives 1000 + 90 = 1090.00, due 14 days after 31 January.
  recalcLoanInfo(o, LoanSettings{nullptr, [](const mpq_class&) { return DayLoanFee{50, 90, true}; }});
  EXPECT_EQ(o.RepaymentAmount, "1090.00");
  EXPECT_EQ(o.RepaymentDate, "2024-02-14 10:00:00");
  EXPECT_EQ(o.LoanDeadline, "14");
  auto plan = buildPlans(o);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(timestamp(plan[0].dueDate), "2024-02-14 10:00:00");

  // 361 is one month over the limit. The copy keeps the price worked out above, which the last
  // check relies on.
  Order bad = o;
  bad.DeadlineType = 1;
  bad.LoanDeadline = "361";
  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type.
  for (auto f : {+[](Order& x) { checkLoanTerm(x); }, +[](Order& x) { buildPlans(x); },
                 +[](Order& x) { recalcLoanInfo(x, LoanSettings{}); }}) {
    try {
      f(bad);
      ADD_FAILURE() << "accepted a term of 361 months";
    } catch (const Refusal& r) {
      EXPECT_EQ(r.code, kTermOutOfRangeCode);
      EXPECT_EQ(r.msg, kTermOutOfRange);
    }
  }
  // The refusal comes before any write, so the earlier total is still there.
  EXPECT_EQ(bad.RepaymentAmount, "1090.00");
}

TEST(OrderId, MonthDayMillisAndRandomInFourteenDigits) {
  for (int i = 0; i < 200; ++i) {
    // The clock is read on both sides of the call, so an ID made across midnight may carry either
    // day.
    std::string before = timestamp(nowSeconds());
    std::string id = newRecordId();
    std::string after = timestamp(nowSeconds());
    // These assertions stop the test before substr and stoi run on text of the wrong shape, where
    // they could throw.
    ASSERT_EQ(id.size(), 14u) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    std::string monthDay = id.substr(0, 4);
    EXPECT_TRUE(monthDay == before.substr(5, 2) + before.substr(8, 2) ||
                monthDay == after.substr(5, 2) + after.substr(8, 2))
        << id;
    // The last five digits start at 10000, so there is no leading zero and the ID keeps its
    // length. The five digits between the date and this number are not checked.
    int random = std::stoi(id.substr(9));
    EXPECT_GE(random, 10000);
    EXPECT_LE(random, 99999);
  }
}

}  // namespace
}  // namespace vemo
