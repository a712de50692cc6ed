#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gmpxx.h>

namespace vemo {

// Loan terms and repayment plans: pure arithmetic on exact amounts and local dates, no I/O. The loan
// settings reach it as look-up functions (LoanSettings), so callers decide where they come from.

inline constexpr int64_t kMonthLoan = 1;
inline constexpr int64_t kDayLoan = 2;
inline constexpr int64_t kDefaultLoanDays = 7;
inline constexpr int64_t kDaysPerMonth = 30;

// The longest plan the service builds: a month-loan term whose digits exceed it, or a day-loan term
// outside 0..kMaxLoanDays, is refused (kTermOutOfRange) instead of computed.
inline constexpr int64_t kMaxLoanMonths = 360;
inline constexpr int64_t kMaxLoanDays = kMaxLoanMonths * 30;
inline constexpr int kTermOutOfRangeCode = 7000;
inline constexpr std::string_view kTermOutOfRange = "借款期限超出范围";

// Thrown for a term beyond the bound; the order area answers it as Refusal{kTermOutOfRangeCode,
// kTermOutOfRange}.
class LoanTermOutOfRange : public std::runtime_error {
 public:
  LoanTermOutOfRange() : std::runtime_error(std::string(kTermOutOfRange)) {}
};

// The fee rate configured for the term (the key exactly as given): the rate in percent, its text, and
// whether it was found.
struct FeeRate {
  mpq_class rate;
  std::string text;
  bool found = false;
};

// The day-loan fees of the band holding the principal; not found without a band.
struct DayLoanFee {
  mpq_class fee7;
  mpq_class fee14;
  bool found = false;
};

// The settings a pricing reads: the fee rate of a term, the day-loan band of a principal.
struct LoanSettings {
  std::function<FeeRate(const std::string& term)> feeRate;
  std::function<DayLoanFee(const mpq_class& principal)> dayLoanBand;
};

// The fields of an order that pricing and plans read and write. Amounts are decimal texts, read exactly;
// date-times are local times.
struct LoanTerms {
  std::optional<std::string> sumLoan;
  std::optional<int64_t> deadlineType;
  std::optional<std::string> loanDeadline;
  std::optional<int64_t> loanDeadlineDay;
  std::optional<std::time_t> createDate;
  std::optional<std::string> loanRate;
  std::optional<std::string> repaymentAmount;
  std::optional<std::string> monthlyPayments;
  std::optional<std::string> monthPayDay;
  std::optional<std::time_t> repaymentDate;
};

// Number of months of a month-loan term: the integer of its digits; 1 when absent, without digits,
// beyond the 64-bit range or below 1. Not bounded (see kMaxLoanMonths).
int64_t loanMonths(const std::optional<std::string>& loanDeadline);

// Throws LoanTermOutOfRange when the term is beyond the bound: a month loan of more than kMaxLoanMonths
// months, a day loan of fewer than 0 or more than kMaxLoanDays days.
void checkLoanTerm(const LoanTerms& terms);

// base + days: calendar days added to the local date, the clock time kept (2024-01-31 + 30 days is
// 2024-03-01).
std::time_t plusDays(std::time_t base, int64_t days);

// The day of the month of `t` as decimal text without a leading zero.
std::string dayOfMonthText(std::time_t t);

// Month-loan money: r = roundHalfUp(rate / 100, 4), interest = roundHalfUp(P * r, 2), total = P +
// interest, instalment = roundHalfUp(total / months, 2). `ratePercent` is the configured rate; months >= 1.
struct MonthLoanMoney {
  mpq_class total;
  mpq_class instalment;
};
MonthLoanMoney monthLoanMoney(const mpq_class& principal, const mpq_class& ratePercent, int64_t months);

// The fee of a day loan of `days` days from the band: its 14-day fee for exactly 14 days, else its
// 7-day fee; 0 without a band.
mpq_class dayLoanFee(const DayLoanFee& band, int64_t days);

// Recomputes loanRate, repaymentAmount, monthlyPayments, monthPayDay, repaymentDate (and for day loans
// loanDeadline) from sumLoan, the kind, the term and the settings, counting from createDate (now when
// absent). Changes nothing and returns false when sumLoan is absent or blank. Throws LoanTermOutOfRange
// for a term beyond the bound, before changing anything.
bool priceLoan(LoanTerms& terms, const LoanSettings& settings, std::time_t now);

// The pricing of a new application made at `now`: the term fields stay as requested (a missing day count
// prices 7 days); a month loan without a configured rate keeps its loan rate and gets no amounts.
// sumLoan must be present.
void priceApplication(LoanTerms& terms, const LoanSettings& settings, std::time_t now);

// One instalment of a repayment plan.
struct Instalment {
  int64_t periodNo = 0;
  int64_t deadlineType = 0;
  mpq_class amount;
  std::time_t dueDate = 0;
  std::time_t createTime = 0;
};

// The instalments of the loan's plan: one for a day loan, one per month otherwise, the last taking what
// the others leave. Throws LoanTermOutOfRange for a month-loan term beyond the bound.
std::vector<Instalment> buildPlan(const LoanTerms& terms, std::time_t now);

}  // namespace vemo
