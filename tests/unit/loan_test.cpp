/*
 * Works through loan pricing and repayment plans with exact expected amounts and dates. For most
 * cases a row of terms goes through priceLoan, which writes rate, total, instalment and dates back
 * into the LoanTerms, and buildPlan then splits that same object into dated instalments, so
 * pricing has to come first. Rates and day-loan fees come from two lookup functions that the tests
 * supply. The remaining tests cover terms out of bounds, a blank principal, a missing creation
 * date and priceApplication, which follows slightly different rules from priceLoan.
 */
#include "domain/loan.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/money.hpp"
#include "platform/timefmt.hpp"

namespace vemo {
namespace {

// The last day of January in a leap year: 30 days later is 1 March, so counting days and counting
// calendar months give different dates.
constexpr std::string_view kCreated = "2024-01-31 10:00:00";

// One loan priced by priceLoan (unless `sumLoan` is absent and the stored terms are given) and split by
// buildPlan, with the settings a deployment would hold.
struct TermsCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name{};
  // input
  std::optional<std::string> sumLoan{};
  // 2 means a day loan; absent is treated as a month loan.
  std::optional<int64_t> deadlineType{};
  // The term as text. It serves as the key of the rate lookup, and its digits give the number of
  // months.
  std::optional<std::string> loanDeadline{};
  std::optional<int64_t> loanDeadlineDay{};
  std::map<std::string, std::string> feeRates{};              // term -> rate text
  std::optional<std::pair<std::string, std::string>> band{};  // 7-day and 14-day fee
  std::optional<std::string> storedTotal{};                   // repaymentAmount when sumLoan is absent
  std::optional<std::string> storedPerMonth{};                // monthlyPayments when sumLoan is absent
  // expected
  std::optional<std::string> loanRate{};
  // Amounts are compared as text, so the number of decimals matters: a priced total reads 5030.00,
  // while a stored 100 must stay 100.
  std::optional<std::string> repaymentAmount{};
  std::optional<std::string> monthlyPayments{};
  // Each priced row expects 1, even the 14-day loan due on the 14th, so here the pay day does not
  // follow the repayment date.
  std::optional<std::string> monthPayDay{};
  std::optional<std::string> repaymentDate{};
  // The loanDeadline after pricing. Day loans get their day count written into it, 7 when none was
  // given, while month terms keep their text.
  std::optional<std::string> outDeadline{};
  std::vector<std::string> instalments{};  // amounts as stored (two decimals)
  std::vector<std::string> dueDates{};     // due date of every instalment
};

// Counts each date from the creation date in steps of 30 days, not calendar months: the first is
// 2024-03-01 and the second 2024-03-31.
std::vector<std::string> dueEvery30Days(int n) {
  std::vector<std::string> out;
  std::time_t base = *parseTimestamp(kCreated);
  for (int i = 1; i <= n; ++i) out.push_back(timestamp(plusDays(base, 30 * i)));
  return out;
}

const std::vector<TermsCase>& termsCases() {
  // Copied into the rows that need a fee. Rows without a band make the fee lookup report nothing
  // found.
  const std::pair<std::string, std::string> band{"50", "90"};
  // In the first row 0.6 is a percentage taken once, not per month: 5000 x 0.006 = 30, so the
  // total is 5030. A sixth is 838.333, rounded to 838.33, and the last instalment takes what is
  // left: 5030 - 5 x 838.33 = 838.35. The remainder can also be smaller: 1001.30 in three parts
  // gives 333.77 twice and then 333.76. Day loans add a fee to the principal and have one
  // instalment: 14 days cost 1000 + 90, while 30 days or no day count cost 1000 + 50.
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
  // The table is static, so the reference stays valid after the call.
  return cases;
}

class LoanPricing : public ::testing::TestWithParam<TermsCase> {};

// A day after the creation date: an order with a creation date never counts from now.
const std::time_t kNow = *parseTimestamp("2024-02-01 00:00:00");

// Runs one row through both steps. The second step reads what the first left in t, so a wrong
// total or instalment from pricing also shows up in the plan.
TEST_P(LoanPricing, PricesAndSplitsExactly) {
  const TermsCase& c = GetParam();
  LoanTerms t;
  t.sumLoan = c.sumLoan;
  t.deadlineType = c.deadlineType;
  t.loanDeadline = c.loanDeadline;
  t.loanDeadlineDay = c.loanDeadlineDay;
  t.createDate = parseTimestamp(kCreated);
  // Set only in rows without a principal. Pricing must then leave both alone, and buildPlan works
  // from them.
  t.repaymentAmount = c.storedTotal;
  t.monthlyPayments = c.storedPerMonth;

  // The first function finds a rate by the exact term text, the second a day-loan fee by
  // principal. A miss is reported by returning the record untouched, without setting found.
  LoanSettings settings{[&](const std::string& term) {
                          FeeRate r;
                          auto it = c.feeRates.find(term);
                          if (it == c.feeRates.end()) return r;
                          r.text = it->second;
                          r.rate = parseDec(r.text);
                          r.found = true;
                          return r;
                        },
                        [&](const mpq_class&) {
                          // The principal is ignored, so a row's band applies to whatever amount
                          // is asked about.
                          DayLoanFee f;
                          if (!c.band) return f;
                          f.fee7 = parseDec(c.band->first);
                          f.fee14 = parseDec(c.band->second);
                          f.found = true;
                          return f;
                        }};
  // True means that terms were priced. An unreadable principal such as abc still counts as priced,
  // at zero; an absent one does not.
  EXPECT_EQ(priceLoan(t, settings, kNow), c.sumLoan.has_value());

  EXPECT_EQ(t.loanRate, c.loanRate);
  EXPECT_EQ(t.repaymentAmount, c.repaymentAmount);
  EXPECT_EQ(t.monthlyPayments, c.monthlyPayments);
  EXPECT_EQ(t.monthPayDay, c.monthPayDay);
  // Kept optional so that a date left unset differs from a wrong one, and turned into text so that
  // a failure prints readable dates.
  std::optional<std::string> repaymentDate;
  if (t.repaymentDate) repaymentDate = timestamp(*t.repaymentDate);
  EXPECT_EQ(repaymentDate, c.repaymentDate);
  EXPECT_EQ(t.loanDeadline, c.outDeadline);

  auto items = buildPlan(t, kNow);
  std::vector<std::string> amounts;
  std::vector<std::string> dues;
  for (size_t i = 0; i < items.size(); ++i) {
    const Instalment& it = items[i];
    // Rounded to the two decimals that are stored: for the total 1000.125 the single instalment
    // compares as 1000.13.
    amounts.push_back(fmtDec(it.amount, 2));
    dues.push_back(timestamp(it.dueDate));
    // Periods are numbered from 1, in the order of their due dates.
    EXPECT_EQ(it.periodNo, static_cast<int64_t>(i + 1));
    // The plan carries a definite type even when the terms have none: absent becomes 1.
    EXPECT_EQ(it.deadlineType, c.deadlineType.value_or(1) == 2 ? 2 : 1);
    EXPECT_EQ(timestamp(it.createTime), kCreated);
  }
  EXPECT_EQ(amounts, c.instalments);
  EXPECT_EQ(dues, c.dueDates);
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, LoanPricing, ::testing::ValuesIn(termsCases()),
                         [](const auto& info) { return info.param.name; });

TEST(LoanTermsBound, TermsBeyondTheBoundAreRefusedBeforeAnyChange) {
  struct Bad {
    std::optional<int64_t> type;
    std::optional<std::string> deadline;
    std::optional<int64_t> days;
  };
  // Neither lookup finds anything, so a refusal here can only come from the term itself.
  const LoanSettings none{[](const std::string&) { return FeeRate{}; },
                          [](const mpq_class&) { return DayLoanFee{}; }};
  // 361 months is one past the limit, and the absent type shows that the month check applies
  // without one as well. For day loans both ends are tried: a negative count and one day above
  // kMaxLoanDays.
  for (const Bad& b : {Bad{1, "361", std::nullopt}, Bad{std::nullopt, "99999999999", std::nullopt},
                       Bad{2, std::nullopt, -1}, Bad{2, std::nullopt, kMaxLoanDays + 1}}) {
    LoanTerms t;
    t.sumLoan = "1000";
    t.deadlineType = b.type;
    t.loanDeadline = b.deadline;
    t.loanDeadlineDay = b.days;
    // A known value to compare with after the throw. If pricing wrote to the terms before checking
    // them, it would be replaced.
    t.repaymentAmount = "1000";
    EXPECT_THROW(checkLoanTerm(t), LoanTermOutOfRange);
    // Pricing must refuse by itself, even for a caller that has not called checkLoanTerm first.
    EXPECT_THROW(priceLoan(t, none, kNow), LoanTermOutOfRange)
        << "accepted " << b.deadline.value_or("") << " / " << b.days.value_or(0);
    EXPECT_EQ(t.repaymentAmount, "1000");
    EXPECT_FALSE(t.loanRate.has_value());
    EXPECT_FALSE(t.repaymentDate.has_value());
    // A day loan's plan is one instalment whatever its day count.
    if (b.type != 2) {
      EXPECT_THROW(buildPlan(t, kNow), LoanTermOutOfRange);
    } else {
      EXPECT_EQ(buildPlan(t, kNow).size(), 1u);
    }
  }
  // The bound itself is allowed; digits beyond the 64-bit range count as one month.
  EXPECT_EQ(loanMonths("360"), 360);
  EXPECT_EQ(loanMonths("123456789012345678901234567890"), 1);
  // No type and no principal: the limit is checked on the term text alone, and the plan is built
  // from the stored total, 360 instalments for 3600.
  LoanTerms edge;
  edge.loanDeadline = "360";
  edge.repaymentAmount = "3600";
  EXPECT_NO_THROW(checkLoanTerm(edge));
  EXPECT_EQ(buildPlan(edge, kNow).size(), 360u);
}

TEST(LoanTermsBlankPrincipal, ChangesNothing) {
  LoanTerms t;
  t.sumLoan = "  ";
  t.loanDeadline = "6";
  // Both lookups are empty, and calling an empty std::function throws. The test therefore also
  // shows that a blank principal returns before either is used.
  EXPECT_FALSE(priceLoan(t, LoanSettings{nullptr, nullptr}, kNow));
  EXPECT_FALSE(t.repaymentDate.has_value());
  EXPECT_FALSE(t.loanRate.has_value());
  EXPECT_FALSE(t.monthPayDay.has_value());
}

// Without a creation date the pricing and the plan count from the time they are given.
TEST(LoanTermsWithoutCreationDate, CountFromNow) {
  LoanTerms t;
  t.sumLoan = "300";
  t.loanDeadline = "3";
  // The fee lookup can stay empty because a month loan does not ask for it. The rate lookup must
  // exist, even though it finds nothing here.
  ASSERT_TRUE(priceLoan(t, LoanSettings{[](const std::string&) { return FeeRate{}; }, nullptr}, kNow));
  // 90 days from 1 February 2024, so the final due date is 1 May. The pay day is still 2, as on
  // the first due date, 2 March.
  EXPECT_EQ(timestamp(*t.repaymentDate), "2024-05-01 00:00:00");
  EXPECT_EQ(t.monthPayDay, "2");
  auto items = buildPlan(t, kNow);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items.front().createTime, kNow);
  EXPECT_EQ(timestamp(items.front().dueDate), "2024-03-02 00:00:00");
}

// A new application keeps its term fields; a month loan without a configured rate gets no amounts.
TEST(ApplicationPricing, TermsStayAndMissingRatesLeaveNoAmounts) {
  // Only the term 6 has a rate, which lets the same settings serve the priced and the unpriced
  // month loan below.
  const LoanSettings settings{[](const std::string& term) {
                                FeeRate r;
                                if (term != "6") return r;
                                r.text = "0.6";
                                r.rate = parseDec("0.6");
                                r.found = true;
                                return r;
                              },
                              [](const mpq_class&) {
                                DayLoanFee f;
                                f.fee7 = 50;
                                f.fee14 = 90;
                                f.found = true;
                                return f;
                              }};
  // None of these applications has a creation date, so dates count from this time. Using kCreated
  // gives the same dates as in the worked rows above.
  const std::time_t now = *parseTimestamp(std::string(kCreated));

  LoanTerms month;
  month.sumLoan = "5000";
  month.deadlineType = kMonthLoan;
  month.loanDeadline = "6";
  // Supplied by the application itself. It must survive pricing, also where no rate is configured.
  month.loanRate = "0.6";
  priceApplication(month, settings, now);
  EXPECT_EQ(month.loanRate, "0.6");
  EXPECT_EQ(month.repaymentAmount, "5030.00");
  EXPECT_EQ(month.monthlyPayments, "838.33");
  EXPECT_EQ(month.monthPayDay, "1");
  EXPECT_EQ(timestamp(*month.repaymentDate), "2024-07-29 10:00:00");

  LoanTerms unpriced;
  unpriced.sumLoan = "5000";
  unpriced.deadlineType = kMonthLoan;
  unpriced.loanDeadline = "5";
  unpriced.loanRate = "0.6";
  // Five months has no configured rate. priceLoan would go on with rate 0 and charge the bare
  // principal; here total and instalment stay absent. The repayment date needs no rate and is
  // still set, 150 days on.
  priceApplication(unpriced, settings, now);
  EXPECT_EQ(unpriced.loanRate, "0.6");
  EXPECT_FALSE(unpriced.repaymentAmount.has_value());
  EXPECT_FALSE(unpriced.monthlyPayments.has_value());
  EXPECT_EQ(timestamp(*unpriced.repaymentDate), "2024-06-29 10:00:00");

  // The day count is kept absent, though 7 days are priced; the pay day is the repayment date's.
  LoanTerms day;
  day.sumLoan = "1000";
  day.deadlineType = kDayLoan;
  priceApplication(day, settings, now);
  EXPECT_FALSE(day.loanDeadline.has_value());
  EXPECT_FALSE(day.loanDeadlineDay.has_value());
  EXPECT_EQ(day.loanRate, "0");
  EXPECT_EQ(day.repaymentAmount, "1050.00");
  EXPECT_EQ(day.monthlyPayments, "1050.00");
  EXPECT_EQ(timestamp(*day.repaymentDate), "2024-02-07 10:00:00");
  // Differs from priceLoan, which gives 1 for the same seven-day loan due on 7 February.
  EXPECT_EQ(day.monthPayDay, "7");
}

}  // namespace
}  // namespace vemo
