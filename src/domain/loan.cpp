/*
 * Prices loans and lays out their repayment plans. priceLoan and priceApplication fill the rate,
 * amounts and dates of a LoanTerms in place from the fee settings; buildPlan then reads those
 * fields, so pricing comes first. Money is computed as exact rationals and rounded half up only at
 * fixed steps, then stored as text. A loan without a type counts as a month loan, and a month is a
 * fixed kDaysPerMonth days, not a calendar month.
 */
#include "domain/loan.hpp"

#include <algorithm>
#include <charconv>

#include "platform/money.hpp"
#include "platform/text.hpp"

namespace vemo {

namespace {

constexpr int kMoneyScale = 2;
constexpr int kRateScale = 4;

bool isDayLoan(const LoanTerms& t) {
  return t.deadlineType.value_or(kMonthLoan) == kDayLoan;
}

int64_t monthsChecked(const LoanTerms& t) {
  int64_t months = loanMonths(t.loanDeadline);
  if (months > kMaxLoanMonths) throw LoanTermOutOfRange();
  return months;
}

}  // namespace

// Reads the term from the digits of the text. No text, no digits, zero or a number too large for
// int64_t all give 1, so callers can divide by the result.
int64_t loanMonths(const std::optional<std::string>& loanDeadline) {
  if (!loanDeadline) return 1;
  std::string digits = digitsOnly(*loanDeadline);
  if (digits.empty()) return 1;
  int64_t months = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), months);
  if (ec != std::errc() || p != digits.data() + digits.size()) return 1;
  return months < 1 ? 1 : months;
}

void checkLoanTerm(const LoanTerms& terms) {
  if (isDayLoan(terms)) {
    // A day loan of 0 days passes; only a negative count or one above kMaxLoanDays throws.
    int64_t days = terms.loanDeadlineDay.value_or(kDefaultLoanDays);
    if (days < 0 || days > kMaxLoanDays) throw LoanTermOutOfRange();
    return;
  }
  monthsChecked(terms);
}

std::time_t plusDays(std::time_t base, int64_t days) {
  std::tm tm{};
  localtime_r(&base, &tm);
  // May run past the end of the month; mktime carries it over. 31 January plus 30 days is day 61,
  // which becomes 2 March in a common year.
  tm.tm_mday += static_cast<int>(days);
  // Let mktime find whether daylight saving applies on the new date, so the clock time stays.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string dayOfMonthText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return std::to_string(tm.tm_mday);
}

// 1000 at 5 percent over 11 months: the fraction is 0.05, interest 50, total 1050 and the
// instalment 95.45 (from 95.4545...). The interest does not grow with the number of months.
MonthLoanMoney monthLoanMoney(const mpq_class& principal, const mpq_class& ratePercent, int64_t months) {
  // The rate is a percentage for the whole term, taken as a fraction with four decimals.
  mpq_class r = roundHalfUp(ratePercent / 100, kRateScale);
  mpq_class interest = roundHalfUp(principal * r, kMoneyScale);
  mpq_class total = principal + interest;
  mpq_class perMonth = total / mpq_class(static_cast<long>(std::max<int64_t>(months, 1)));
  return {total, roundHalfUp(perMonth, kMoneyScale)};
}

mpq_class dayLoanFee(const DayLoanFee& band, int64_t days) {
  if (!band.found) return 0;
  // Any length other than 14 days takes fee7; without a matching band the fee is 0.
  return days == 14 ? band.fee14 : band.fee7;
}

// Returns false and changes nothing when the amount is missing or blank. The term is checked
// before the first field is written, so a term out of range throws with the terms untouched.
bool priceLoan(LoanTerms& t, const LoanSettings& settings, std::time_t now) {
  if (!t.sumLoan || trimBlanks(*t.sumLoan).empty()) return false;
  checkLoanTerm(t);
  const std::time_t base = t.createDate.value_or(now);
  const mpq_class principal = parseDec(*t.sumLoan);
  // Totals keep at least two decimals, and more when the amount itself was written with more.
  const int scale = std::max(kMoneyScale, decScale(*t.sumLoan));

  if (isDayLoan(t)) {
    const int64_t days = t.loanDeadlineDay.value_or(kDefaultLoanDays);
    t.loanDeadline = std::to_string(days);
    t.repaymentDate = plusDays(base, days);
    mpq_class total = principal + dayLoanFee(settings.dayLoanBand(principal), days);
    t.loanRate = "0";
    t.repaymentAmount = fmtDec(total, scale);
    t.monthlyPayments = fmtDec(total, scale);
  } else {
    const int64_t months = monthsChecked(t);
    t.repaymentDate = plusDays(base, kDaysPerMonth * months);
    FeeRate rate;
    // The rate is looked up by the term text as stored, not by the parsed number of months.
    if (t.loanDeadline) rate = settings.feeRate(*t.loanDeadline);
    // Without a rate the loan is priced free of interest, so the total equals the principal.
    if (!rate.found) {
      rate.rate = 0;
      rate.text = "0";
    }
    MonthLoanMoney money = monthLoanMoney(principal, rate.rate, months);
    t.loanRate = rate.text;
    t.repaymentAmount = fmtDec(money.total, scale);
    t.monthlyPayments = fmtDec(money.instalment, kMoneyScale);
  }
  t.monthPayDay = dayOfMonthText(plusDays(base, kDaysPerMonth));
  return true;
}

// Needs sumLoan to be present: value() throws otherwise. Dates run from `now` and createDate is
// ignored, unlike in priceLoan.
void priceApplication(LoanTerms& t, const LoanSettings& settings, std::time_t now) {
  const std::string& sumLoan = t.sumLoan.value();
  const mpq_class principal = parseDec(sumLoan);
  const int scale = std::max(kMoneyScale, decScale(sumLoan));
  if (t.deadlineType == kDayLoan) {
    const int64_t days = t.loanDeadlineDay.value_or(kDefaultLoanDays);
    t.repaymentDate = plusDays(now, days);
    const mpq_class total = principal + dayLoanFee(settings.dayLoanBand(principal), days);
    t.loanRate = "0";
    t.repaymentAmount = fmtDec(total, scale);
    t.monthlyPayments = fmtDec(total, scale);
    // A day loan's pay day is that of its single due date, where priceLoan takes the day one month
    // after the start.
    t.monthPayDay = dayOfMonthText(*t.repaymentDate);
    return;
  }
  const int64_t months = loanMonths(t.loanDeadline);
  t.repaymentDate = plusDays(now, kDaysPerMonth * months);
  t.monthPayDay = dayOfMonthText(plusDays(now, kDaysPerMonth));
  if (!t.loanDeadline) return;
  FeeRate rate = settings.feeRate(*t.loanDeadline);
  // With no usable rate the dates are already set, but rate and amounts keep the values they came
  // with.
  if (!rate.found || rate.text.empty()) return;
  MonthLoanMoney money = monthLoanMoney(principal, rate.rate, months);
  t.loanRate = rate.text;
  t.repaymentAmount = fmtDec(money.total, scale);
  t.monthlyPayments = fmtDec(money.instalment, kMoneyScale);
}

// Works from the stored amounts and does not price again. A missing repaymentAmount counts as 0,
// and a missing createDate as `now`.
std::vector<Instalment> buildPlan(const LoanTerms& t, std::time_t now) {
  const std::time_t base = t.createDate.value_or(now);
  const mpq_class total = t.repaymentAmount ? parseDec(*t.repaymentAmount) : mpq_class(0);
  auto item = [&](int64_t periodNo, int64_t type, mpq_class amount, std::time_t due) {
    return Instalment{periodNo, type, std::move(amount), due, base};
  };
  if (isDayLoan(t)) return {item(1, kDayLoan, total, t.repaymentDate.value_or(base))};

  const int64_t n = monthsChecked(t);
  const mpq_class count(static_cast<long>(n));
  mpq_class per = t.monthlyPayments ? parseDec(*t.monthlyPayments) : mpq_class(0);
  // A missing, zero or negative instalment is replaced by an even share of the total.
  if (per <= 0) per = roundHalfUp(total / count, kMoneyScale);
  std::vector<Instalment> items;
  items.reserve(static_cast<size_t>(n));
  for (int64_t i = 1; i <= n; ++i) {
    mpq_class amount = per;
    // The last one absorbs the rounding: for 1050 over 11 months, ten instalments of 95.45 make
    // 954.50 and the last is 95.50, so the plan adds up to the total.
    if (i == n) {
      // The last instalment takes what the others leave, unless that would be negative.
      amount = total - roundHalfUp(per * mpq_class(static_cast<long>(n - 1)), kMoneyScale);
      if (amount < 0) amount = roundHalfUp(total / count, kMoneyScale);
    }
    // Each due date is counted from the start, not from the previous one.
    items.push_back(item(i, kMonthLoan, std::move(amount), plusDays(base, kDaysPerMonth * i)));
  }
  return items;
}

}  // namespace vemo
