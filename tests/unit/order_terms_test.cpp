/*
 * Checks loan arithmetic on OrderRow with a table of worked examples. Each case fills an order and
 * supplies fees through LoanSettings callbacks; recalcLoanInfo prices the order in place, then
 * buildPlans splits the stored total into instalments. That sequence matters, because the split
 * reads the amounts that pricing wrote. Further tests cover terms beyond the limit, a blank
 * principal, record IDs and the selective SQL for this record type.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/ids.hpp"
#include "frame/response.hpp"
#include "orders/record.hpp"
#include "orders/web.hpp"
#include "platform/money.hpp"
#include "platform/timefmt.hpp"

namespace vemo {
namespace {

using Cols = std::vector<std::optional<std::string>>;

// From 31 January 2024, thirty days lead to 1 March because February has 29 days. A step by
// calendar month would give another date, so the cases can tell the two apart.
constexpr std::string_view kCreated = "2024-01-31 10:00:00";

// One order priced by recalcLoanInfo (unless `sumLoan` is absent and the stored terms are given) and
// split by buildPlans, with the settings a deployment would hold.
struct TermsCase {
  std::string name{};
  // input
  std::optional<std::string> sumLoan{};
  // Type 2 is a day loan with one instalment. An absent type is handled as 1, a loan repaid in
  // monthly instalments.
  std::optional<int64_t> deadlineType{};
  std::optional<std::string> loanDeadline{};
  std::optional<int64_t> loanDeadlineDay{};
  // Rates are percentages: "0.6" on 5000 adds 30. A term with no entry is priced at rate 0.
  std::map<std::string, std::string> feeRates{};              // term -> rate text
  std::optional<std::pair<std::string, std::string>> band{};  // 7-day and 14-day fee
  // These two pass through pricing unchanged when there is no principal, and buildPlans then works
  // from them.
  std::optional<std::string> storedTotal{};                   // RepaymentAmount when sumLoan is absent
  std::optional<std::string> storedPerMonth{};                // MonthlyPayments when sumLoan is absent
  // expected
  std::optional<std::string> loanRate{};
  // An expected value left out of a case means that the field must be unset after pricing, not
  // that it goes unchecked.
  std::optional<std::string> repaymentAmount{};
  std::optional<std::string> monthlyPayments{};
  std::optional<std::string> monthPayDay{};
  std::optional<std::string> repaymentDate{};
  std::optional<std::string> outDeadline{};
  std::vector<std::string> instalments{};  // amounts as stored (two decimals)
  std::vector<std::string> dueDates{};     // due date of every instalment
};

// Each date is counted from the creation time, i times 30 days, not from calendar months. For n =
// 3 this gives 1 March, 31 March and 30 April.
std::vector<std::string> dueEvery30Days(int n) {
  std::vector<std::string> out;
  std::time_t base = *parseTimestamp(kCreated);
  for (int i = 1; i <= n; ++i) out.push_back(timestamp(plusDays(base, 30 * i)));
  return out;
}

const std::vector<TermsCase>& termsCases() {
  // Both fees are flat amounts added to the principal: 1000 becomes 1050 with the first and 1090
  // with the second. In the cases below 14 days takes the second, while 30 days and a missing day
  // count take the first.
  const std::pair<std::string, std::string> band{"50", "90"};
  // Every instalment but the last is the rounded share, and the last absorbs the difference. For
  // 5000 at 0.6 % over 6 months the total is 5030.00, the share 838.33, and the last 5030 - 5 x
  // 838.33 = 838.35. The last can also be the smaller one: 1001.30 over 3 gives 333.77 twice and
  // then 333.76.
  static const std::vector<TermsCase> cases = {
      {.name = "MonthLoan5000Over6At0_6",
       .sumLoan = "5000",
       .loanDeadline = "6",
       .feeRates = {{"6", "0.6"}},
       .loanRate = "0.6",
       .repaymentAmount = "5030.00",
       .monthlyPayments = "838.33",
       .monthPayDay = "1",
       .repaymentDate = "2024-07-29 10:00:00",
       .outDeadline = "6",
       .instalments = {"838.33", "838.33", "838.33", "838.33", "838.33", "838.35"},
       .dueDates = {"2024-03-01 10:00:00", "2024-03-31 10:00:00", "2024-04-30 10:00:00",
                    "2024-05-30 10:00:00", "2024-06-29 10:00:00", "2024-07-29 10:00:00"}},
      // 0.125 % is 0.00125, four decimals 0.0013: the interest on 1000 is 1.30, not 1.25.
      {.name = "SmallRateRoundsToFourDecimals",
       .sumLoan = "1000",
       .deadlineType = 1,
       .loanDeadline = "3",
       .feeRates = {{"3", "0.125"}},
       .loanRate = "0.125",
       .repaymentAmount = "1001.30",
       .monthlyPayments = "333.77",
       .monthPayDay = "1",
       .repaymentDate = "2024-04-30 10:00:00",
       .outDeadline = "3",
       .instalments = {"333.77", "333.77", "333.76"},
       .dueDates = dueEvery30Days(3)},
      {.name = "DayLoan14DaysTakesThe14DayFee",
       .sumLoan = "1000",
       .deadlineType = 2,
       .loanDeadlineDay = 14,
       .band = band,
       .loanRate = "0",
       .repaymentAmount = "1090.00",
       .monthlyPayments = "1090.00",
       .monthPayDay = "1",
       .repaymentDate = "2024-02-14 10:00:00",
       .outDeadline = "14",
       .instalments = {"1090.00"},
       .dueDates = {"2024-02-14 10:00:00"}},
      {.name = "DayLoanOf30DaysTakesThe7DayFee",
       .sumLoan = "1000",
       .deadlineType = 2,
       .loanDeadline = "30",
       .loanDeadlineDay = 30,
       .band = band,
       .loanRate = "0",
       .repaymentAmount = "1050.00",
       .monthlyPayments = "1050.00",
       .monthPayDay = "1",
       .repaymentDate = "2024-03-01 10:00:00",
       .outDeadline = "30",
       .instalments = {"1050.00"},
       .dueDates = {"2024-03-01 10:00:00"}},
      {.name = "DayLoanWithoutDaysIsSevenDays",
       .sumLoan = "1000",
       .deadlineType = 2,
       .band = band,
       .loanRate = "0",
       .repaymentAmount = "1050.00",
       .monthlyPayments = "1050.00",
       .monthPayDay = "1",
       .repaymentDate = "2024-02-07 10:00:00",
       .outDeadline = "7",
       .instalments = {"1050.00"},
       .dueDates = {"2024-02-07 10:00:00"}},
      {.name = "DayLoanOutsideEveryBandCostsThePrincipal",
       .sumLoan = "1000",
       .deadlineType = 2,
       .loanDeadlineDay = 7,
       .loanRate = "0",
       .repaymentAmount = "1000.00",
       .monthlyPayments = "1000.00",
       .monthPayDay = "1",
       .repaymentDate = "2024-02-07 10:00:00",
       .outDeadline = "7",
       .instalments = {"1000.00"},
       .dueDates = {"2024-02-07 10:00:00"}},
      // The total keeps the three decimals typed; the instalment has two.
      {.name = "PrincipalTypedWithThreeDecimals",
       .sumLoan = "1000.125",
       .deadlineType = 1,
       .loanDeadline = "1",
       .loanRate = "0",
       .repaymentAmount = "1000.125",
       .monthlyPayments = "1000.13",
       .monthPayDay = "1",
       .repaymentDate = "2024-03-01 10:00:00",
       .outDeadline = "1",
       .instalments = {"1000.13"},
       .dueDates = dueEvery30Days(1)},
      // Digits 12 give the months, but the rate is looked up under the whole text.
      {.name = "TermTextWithOtherCharacters",
       .sumLoan = "1200",
       .deadlineType = 1,
       .loanDeadline = "12 months",
       .feeRates = {{"12", "1.2"}},
       .loanRate = "0",
       .repaymentAmount = "1200.00",
       .monthlyPayments = "100.00",
       .monthPayDay = "1",
       .repaymentDate = "2025-01-25 10:00:00",
       .outDeadline = "12 months",
       .instalments = std::vector<std::string>(12, "100.00"),
       .dueDates = dueEvery30Days(12)},
      {.name = "NoTermIsOneMonthAtRateZero",
       .sumLoan = "800",
       .feeRates = {{"1", "5"}},
       .loanRate = "0",
       .repaymentAmount = "800.00",
       .monthlyPayments = "800.00",
       .monthPayDay = "1",
       .repaymentDate = "2024-03-01 10:00:00",
       .instalments = {"800.00"},
       .dueDates = dueEvery30Days(1)},
      {.name = "TermZeroIsOneMonth",
       .sumLoan = "800",
       .deadlineType = 1,
       .loanDeadline = "0",
       .feeRates = {{"0", "1"}},
       .loanRate = "1",
       .repaymentAmount = "808.00",
       .monthlyPayments = "808.00",
       .monthPayDay = "1",
       .repaymentDate = "2024-03-01 10:00:00",
       .outDeadline = "0",
       .instalments = {"808.00"},
       .dueDates = dueEvery30Days(1)},
      // Without a stored instalment the total is split evenly and the last takes the remainder.
      {.name = "EvenSplitLastTakesRemainder",
       .deadlineType = 1,
       .loanDeadline = "3",
       .storedTotal = "100",
       .storedPerMonth = "0",
       .repaymentAmount = "100",
       .monthlyPayments = "0",
       .outDeadline = "3",
       .instalments = {"33.33", "33.33", "33.34"},
       .dueDates = dueEvery30Days(3)},
      {.name = "UnreadableInstalmentSplitsEvenly",
       .deadlineType = 1,
       .loanDeadline = "3",
       .storedTotal = "100",
       .storedPerMonth = "abc",
       .repaymentAmount = "100",
       .monthlyPayments = "abc",
       .outDeadline = "3",
       .instalments = {"33.33", "33.33", "33.34"},
       .dueDates = dueEvery30Days(3)},
      // 100 - 2 x 60 is negative: the last instalment becomes 100 / 3 rounded instead.
      {.name = "NegativeLastInstalmentFallsBackToEvenShare",
       .deadlineType = 1,
       .loanDeadline = "3",
       .storedTotal = "100",
       .storedPerMonth = "60",
       .repaymentAmount = "100",
       .monthlyPayments = "60",
       .outDeadline = "3",
       .instalments = {"60.00", "60.00", "33.33"},
       .dueDates = dueEvery30Days(3)},
      {.name = "UnreadablePrincipalGivesZeroPlan",
       .sumLoan = "abc",
       .deadlineType = 1,
       .loanDeadline = "2",
       .feeRates = {{"2", "1"}},
       .loanRate = "1",
       .repaymentAmount = "0.00",
       .monthlyPayments = "0.00",
       .monthPayDay = "1",
       .repaymentDate = "2024-03-31 10:00:00",
       .outDeadline = "2",
       .instalments = {"0.00", "0.00"},
       .dueDates = dueEvery30Days(2)},
  };
  return cases;
}

class LoanTerms : public ::testing::TestWithParam<TermsCase> {};

TEST_P(LoanTerms, PricesAndSplitsExactly) {
  const TermsCase& c = GetParam();
  OrderRow o;
  o.OrderId = "01311234512345";
  o.Phone = "13800000000";
  o.SumLoan = c.sumLoan;
  o.DeadlineType = c.deadlineType;
  o.LoanDeadline = c.loanDeadline;
  o.LoanDeadlineDay = c.loanDeadlineDay;
  o.CreateDate = parseTimestamp(kCreated);
  // Stored terms go in before pricing. Cases with a principal leave them unset, so the amounts
  // they expect can only come from recalcLoanInfo.
  o.RepaymentAmount = c.storedTotal;
  o.MonthlyPayments = c.storedPerMonth;

  // Both callbacks capture the case by reference, so the settings must not outlive this test body.
  LoanSettings settings{[&](const std::string& term) {
                          FeeRate r;
                          // The lookup uses the whole term text. "12 months" therefore misses the
                          // entry for "12" and is priced at rate 0, though it still counts as
                          // twelve months.
                          auto it = c.feeRates.find(term);
                          if (it == c.feeRates.end()) return r;
                          r.text = it->second;
                          r.rate = parseDec(r.text);
                          r.found = true;
                          return r;
                        },
                        [&](const mpq_class&) {
                          // The principal passed in is ignored: a case either has a fee band for
                          // every amount or has none. Without one, found stays false and the day
                          // loan costs just its principal.
                          DayLoanFee f;
                          if (!c.band) return f;
                          f.fee7 = parseDec(c.band->first);
                          f.fee14 = parseDec(c.band->second);
                          f.found = true;
                          return f;
                        }};
  // Must run before buildPlans below, which takes its amounts from RepaymentAmount and
  // MonthlyPayments.
  recalcLoanInfo(o, settings);

  EXPECT_EQ(o.LoanRate, c.loanRate);
  EXPECT_EQ(o.RepaymentAmount, c.repaymentAmount);
  EXPECT_EQ(o.MonthlyPayments, c.monthlyPayments);
  EXPECT_EQ(o.MonthPayDay, c.monthPayDay);
  // This record holds the date as a time value, so it is formatted for comparison; an unset date
  // stays unset and matches a case that expects none.
  std::optional<std::string> repaymentDate;
  if (o.RepaymentDate) repaymentDate = timestamp(*o.RepaymentDate);
  EXPECT_EQ(repaymentDate, c.repaymentDate);
  EXPECT_EQ(o.LoanDeadline, c.outDeadline);

  auto items = buildPlans(o);
  std::vector<std::string> amounts;
  std::vector<std::string> dues;
  for (size_t i = 0; i < items.size(); ++i) {
    const planItem& it = items[i];
    amounts.push_back(fmtDec(it.amount, 2));
    dues.push_back(timestamp(it.dueDate));
    EXPECT_EQ(it.periodNo, static_cast<int64_t>(i + 1));
    // Items carry a definite type even when the order has none: 2 stays 2, and an absent type
    // becomes 1.
    EXPECT_EQ(it.deadlineType, c.deadlineType.value_or(1) == 2 ? 2 : 1);
    EXPECT_EQ(it.orderId, o.OrderId);
    EXPECT_EQ(it.phone, o.Phone);
    EXPECT_EQ(timestamp(it.createTime), kCreated);
  }
  // Comparing whole lists also catches a wrong number of instalments, which the loop above would
  // not notice.
  EXPECT_EQ(amounts, c.instalments);
  EXPECT_EQ(dues, c.dueDates);
}

// Each case runs as its own test under its name field. GoogleTest requires these names to be
// unique and made of letters, digits and underscores, so a new case needs a name of that form.
INSTANTIATE_TEST_SUITE_P(WorkedExamples, LoanTerms, ::testing::ValuesIn(termsCases()),
                         [](const auto& info) { return info.param.name; });

TEST(LoanTermsBound, TermsBeyondTheBoundAreRefusedBeforeAnyChange) {
  struct Bad {
    std::optional<int64_t> type;
    std::optional<std::string> deadline;
    std::optional<int64_t> days;
  };
  // In turn: one month over the limit, a huge term with no type, a negative day count, and one day
  // over the limit. The second shows that a missing type is held to the monthly limit.
  for (const Bad& b : {Bad{1, "361", std::nullopt}, Bad{std::nullopt, "99999999999", std::nullopt},
                       Bad{2, std::nullopt, -1}, Bad{2, std::nullopt, kMaxLoanDays + 1}}) {
    OrderRow o;
    o.OrderId = "x";
    o.SumLoan = "1000";
    o.DeadlineType = b.type;
    o.LoanDeadline = b.deadline;
    o.LoanDeadlineDay = b.days;
    // A total set beforehand makes the later comparison meaningful: a refusal that came after a
    // write would change it.
    o.RepaymentAmount = "1000";
    OrderRow before = o;
    try {
      // Neither callback finds a fee, which would normally mean a price without one, so the
      // refusal has to come from the term itself.
      recalcLoanInfo(o, LoanSettings{[](const std::string&) { return FeeRate{}; },
                                     [](const mpq_class&) { return DayLoanFee{}; }});
      ADD_FAILURE() << "accepted " << b.deadline.value_or("") << " / " << b.days.value_or(0);
    } catch (const Refusal& r) {
      EXPECT_EQ(r.code, kTermOutOfRangeCode);
      EXPECT_EQ(r.msg, kTermOutOfRange);
    }
    EXPECT_EQ(o.RepaymentAmount, before.RepaymentAmount);
    EXPECT_FALSE(o.LoanRate.has_value());
    // An absent type also differs from 2, so the untyped case is checked here too. Splitting has
    // to refuse an overlong monthly term on its own, since it can be called on an order that was
    // not priced first.
    if (b.type != 2) {
      EXPECT_THROW(buildPlans(o), Refusal);
    }
  }
  // The bound itself is allowed; digits beyond the 64-bit range count as one month.
  EXPECT_EQ(loanMonths("360"), 360);
  // Compare 99999999999 above: it fits in 64 bits, so it is read as a number and refused, while
  // these thirty digits do not fit and fall back to 1.
  EXPECT_EQ(loanMonths("123456789012345678901234567890"), 1);
  // Only the ID, term and total are set, so the split must manage without a type, a creation date
  // or a stored instalment.
  OrderRow edge;
  edge.OrderId = "x";
  edge.LoanDeadline = "360";
  edge.RepaymentAmount = "3600";
  EXPECT_EQ(buildPlans(edge).size(), 360u);
}

TEST(LoanTermsBlankPrincipal, ChangesNothing) {
  OrderRow o;
  o.OrderId = "x";
  // Spaces count as no principal, so pricing returns before it needs a fee, and both callbacks can
  // be null. Text such as "abc" is different: it is priced as zero, as the table above shows.
  o.SumLoan = "  ";
  o.LoanDeadline = "6";
  recalcLoanInfo(o, LoanSettings{nullptr, nullptr});
  EXPECT_FALSE(o.RepaymentDate.has_value());
  EXPECT_FALSE(o.LoanRate.has_value());
  EXPECT_FALSE(o.MonthPayDay.has_value());
}

TEST(OrderId, MonthDayMillisAndRandomInFourteenDigits) {
  for (int i = 0; i < 200; ++i) {
    // Reading the clock before and after allows for a date change during the call; either month
    // and day is then accepted.
    std::string before = timestamp(nowSeconds());
    std::string id = newRecordId();
    std::string after = timestamp(nowSeconds());
    // Length and digits are asserted first because the substr and stoi calls below depend on them.
    ASSERT_EQ(id.size(), 14u) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    std::string monthDay = id.substr(0, 4);
    EXPECT_TRUE(monthDay == before.substr(5, 2) + before.substr(8, 2) ||
                monthDay == after.substr(5, 2) + after.substr(8, 2))
        << id;
    // Index 9 starts the last five digits. A lower bound of 10000 keeps that part five digits
    // wide.
    int random = std::stoi(id.substr(9));
    EXPECT_GE(random, 10000);
    EXPECT_LE(random, 99999);
  }
}

TEST(OrderColumns, SelectiveStatementsInTableOrder) {
  OrderRow o;
  o.OrderId = "0131";
  // The ID alone does not count as a column to update, so the list is empty.
  EXPECT_TRUE(orderColumns(o, false).empty());
  o.WithdrawalDate = parseTimestamp("2024-02-03 04:05:06");
  o.Name = "";
  // Zero is a present value, just like the empty name above, and both must reach the statement.
  // Only unset fields are left out.
  o.Wallet = Dec2{0};
  o.Phone = "138";
  SelectiveColumns insert = orderColumns(o, true);
  EXPECT_EQ(insert.insertSql("ORDER_INFO", ", ", ", "),
            "INSERT INTO ORDER_INFO (ORDER_ID, PHONE, NAME, WALLET, WITHDRAWAL_DATE) VALUES (?, ?, ?, ?, ?)");
  // This record type binds its wallet as the double 0.0 and turns the time value back into
  // date-time text. Values follow table order, not the order of assignment.
  EXPECT_EQ(insert.params(), (SqlParams{std::string("0131"), std::string("138"), std::string(""), 0.0,
                                        std::string("2024-02-03 04:05:06")}));
  // The same order now yields one column fewer, because ORDER_ID moves to the WHERE text supplied
  // by the caller.
  EXPECT_EQ(orderColumns(o, false).updateSql("ORDER_INFO", "=?", " WHERE ORDER_ID=?"),
            "UPDATE ORDER_INFO SET PHONE=?, NAME=?, WALLET=?, WITHDRAWAL_DATE=? WHERE ORDER_ID=?");
}

}  // namespace
}  // namespace vemo
