/*
 * Loads and saves orders, prices their loans and stores their repayment plans. Rows are read by
 * column position into an OrderRow, and saving writes its present fields back through updateOrder.
 * recalcLoanInfo fills in the rate, amounts and dates, buildPlans turns those into instalments,
 * and writePlan stores them under a lock on the order's row. Pricing has to come before the plan,
 * because buildPlans reads the amounts and the repayment date from the order and does not compute
 * them. Functions that take a Connection work inside whatever transaction the caller holds on it;
 * their counterparts without one get a connection themselves.
 */
#include "orders/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "frame/db.hpp"
#include "frame/response.hpp"
#include "platform/timefmt.hpp"
#include "settings/day_loan.hpp"

namespace vemo {

namespace {

// The column order is a contract with orderFromRow, which reads by index. A new column goes into
// both and into kOrderColumnCount.
constexpr std::string_view kSelectOrderById =
    "SELECT ORDER_ID, PHONE, NAME, LOAN_DEADLINE, DEADLINE_TYPE, LOAN_DEADLINE_DAY,\n"
    " LOAN_PURPOSE, LOAN_RATE, SUM_LOAN, MONTHLY_PAYMENTS, MONTH_PAY_DAY, CREATE_DATE, STATUS,\n"
    " STATUS_NAME, STATUS_CONTENT, EVER_APPROVED, WALLET, REPAYMENT_AMOUNT, REPAYMENT_DATE, DELETED,\n"
    " DRAW_CODE, BANK_NAME, BANK_CARD, BANK_CARD_INIT, BANK_CARD_UPDATE, SUM_LOAN_INIT, SUM_LOAN_UPDATE,\n"
    " CHANNEL_CODE, CHANNEL_NAME, WITHDRAWAL_DATE FROM ORDER_INFO WHERE ORDER_ID=?";
constexpr std::string_view kSelectFeeRates = "SELECT FEE_RATES FROM CONFIG_LOAN WHERE L_ID='1'";
constexpr std::string_view kSelectWords =
    "SELECT TIPS_NAME, LOAN_ORDER_STATUS, LOAN_ORDER_CONTENT FROM CONFIG_ORDER_WORDS WHERE TIPS_ID=?";
// Taken first by every plan writer: concurrent writers of one order's plan queue on this row lock.
constexpr std::string_view kLockOrder = "SELECT ORDER_ID FROM ORDER_INFO WHERE ORDER_ID=? FOR UPDATE";
// A plain read after the order lock: its snapshot is taken then, so it sees a plan the previous lock
// holder committed. (A locking count would take gap locks that deadlock two writers of an order
// without a row.)
constexpr std::string_view kCountPlan = "SELECT COUNT(*) FROM ORDER_REPAY_PLAN WHERE ORDER_ID=?";
// There is no condition on STATUS: replacing a plan drops the order's instalments whatever their
// state, and the new ones start at 0.
constexpr std::string_view kDeletePlan = "DELETE FROM ORDER_REPAY_PLAN WHERE ORDER_ID=?";
// Eight columns but seven parameters, since STATUS is the literal 0; writePlan binds them in this
// order.
constexpr std::string_view kInsertPlan =
    "INSERT INTO ORDER_REPAY_PLAN (ORDER_ID, PHONE, PERIOD_NO, DEADLINE_TYPE, AMOUNT, DUE_DATE, STATUS, "
    "CREATE_TIME) VALUES (?,?,?,?,?,?,0,?)";

constexpr std::string_view kOrderTable = "ORDER_INFO";
constexpr std::string_view kAssign = "=?";
constexpr std::string_view kWhereOrderId = " WHERE ORDER_ID=?";

// The 30 columns of the order; the web listing adds balance and withdrawal, and the admin listing
// four login columns on top.
constexpr size_t kOrderColumnCount = 30;
constexpr size_t kWebListColumnCount = 32;
constexpr size_t kAdminListColumnCount = 36;

constexpr int64_t kDayLoan = 2;
constexpr int64_t kMonthLoan = 1;
// The day count of a day loan that names none.
constexpr int64_t kDefaultLoanDays = 7;
// Due dates count a month as 30 days, not as a calendar month: three months are 90 days.
constexpr int64_t kDaysPerMonth = 30;
constexpr int kMoneyScale = 2;
constexpr int kRateScale = 4;

constexpr unsigned kDuplicateKey = 1062;
// Counts all tries, the first included, so a deadlock on the third one goes to the caller.
constexpr int kPlanAttempts = 3;

// NULL stays absent, but a text that is no date-time fails the whole load instead of passing as a
// missing date.
std::optional<std::time_t> toTime(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = parseTimestamp(*text);
  if (!t) throw DbError("cannot read date-time from \"" + *text + "\"");
  return t;
}

OrderRow orderFromRow(const Row& r) {
  // An exact count makes a column added to only one of the select and this reader fail on the
  // first load.
  if (r.size() != kOrderColumnCount) throw DbError("expected 30 order columns");
  OrderRow o;
  o.OrderId = r.required(0);
  o.Phone = r.str(1);
  o.Name = r.str(2);
  o.LoanDeadline = r.str(3);
  o.DeadlineType = r.i64(4);
  o.LoanDeadlineDay = r.i64(5);
  o.LoanPurpose = r.str(6);
  o.LoanRate = r.str(7);
  o.SumLoan = r.str(8);
  o.MonthlyPayments = r.str(9);
  o.MonthPayDay = r.str(10);
  o.CreateDate = toTime(r.time(11));
  o.Status = r.str(12);
  o.StatusName = r.str(13);
  o.StatusContent = r.str(14);
  o.EverApproved = r.i64(15);
  o.Wallet = r.dec2(16);
  o.RepaymentAmount = r.str(17);
  o.RepaymentDate = toTime(r.time(18));
  o.Deleted = r.i64(19);
  o.DrawCode = r.str(20);
  o.BankName = r.str(21);
  o.BankCard = r.str(22);
  o.BankCardInit = r.str(23);
  o.BankCardUpdate = r.i64(24);
  o.SumLoanInit = r.str(25);
  o.SumLoanUpdate = r.i64(26);
  o.ChannelCode = r.str(27);
  o.ChannelName = r.str(28);
  o.WithdrawalDate = toTime(r.time(29));
  return o;
}

}  // namespace

// Absent fields are left out, so an update built from this list keeps their columns as they are
// and cannot set one to NULL. `withId` is for an insert; an update has the ID in its WHERE clause.
SelectiveColumns orderColumns(const OrderRow& o, bool withId) {
  SelectiveColumns cols;
  if (withId) cols.addValue("ORDER_ID", o.OrderId);
  cols.add("PHONE", o.Phone)
      .add("NAME", o.Name)
      .add("LOAN_DEADLINE", o.LoanDeadline)
      .add("DEADLINE_TYPE", o.DeadlineType)
      .add("LOAN_DEADLINE_DAY", o.LoanDeadlineDay)
      .add("LOAN_PURPOSE", o.LoanPurpose)
      .add("LOAN_RATE", o.LoanRate)
      .add("SUM_LOAN", o.SumLoan)
      .add("MONTHLY_PAYMENTS", o.MonthlyPayments)
      .add("MONTH_PAY_DAY", o.MonthPayDay)
      .add("CREATE_DATE", timestamp(o.CreateDate))
      .add("STATUS", o.Status)
      .add("STATUS_NAME", o.StatusName)
      .add("STATUS_CONTENT", o.StatusContent)
      .add("EVER_APPROVED", o.EverApproved)
      .add("WALLET", o.Wallet)
      .add("REPAYMENT_AMOUNT", o.RepaymentAmount)
      .add("REPAYMENT_DATE", timestamp(o.RepaymentDate))
      .add("DELETED", o.Deleted)
      .add("DRAW_CODE", o.DrawCode)
      .add("BANK_NAME", o.BankName)
      .add("BANK_CARD", o.BankCard)
      .add("BANK_CARD_INIT", o.BankCardInit)
      .add("BANK_CARD_UPDATE", o.BankCardUpdate)
      .add("SUM_LOAN_INIT", o.SumLoanInit)
      .add("SUM_LOAN_UPDATE", o.SumLoanUpdate)
      .add("CHANNEL_CODE", o.ChannelCode)
      .add("CHANNEL_NAME", o.ChannelName)
      .add("WITHDRAWAL_DATE", timestamp(o.WithdrawalDate));
  return cols;
}

namespace {

// A null `conn` means the shared database object runs the statement. `cols` is taken by value
// because the ID is appended to its parameters.
void updateOrder(Connection* conn, const std::string& orderId, SelectiveColumns cols) {
  // Without columns the SET list would be empty, which is not valid SQL.
  if (orderId.empty() || cols.empty()) return;
  // The ID goes in last because its placeholder, in the WHERE clause, comes after those of the SET
  // list.
  cols.params().emplace_back(orderId);
  std::string sql = cols.updateSql(kOrderTable, kAssign, kWhereOrderId);
  if (conn) {
    conn->exec(sql, cols.params());
  } else {
    db().exec(sql, cols.params());
  }
}

// Strips all quotes at both ends, so "1.5" with or without them gives 1.5. A text of nothing but
// quotes gives an empty one, which is why the first search is tested before substr.
std::string withoutQuotes(std::string s) {
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('"');
  return s.substr(b, e - b + 1);
}

// An absent kind counts as a month loan, and so does any value other than 2.
bool isDayLoan(const OrderRow& o) {
  return o.DeadlineType.value_or(kMonthLoan) == kDayLoan;
}

Refusal termOutOfRange() {
  return Refusal{kTermOutOfRangeCode, std::string(kTermOutOfRange)};
}

// Only the upper bound needs a test, since loanMonths returns at least 1.
int64_t monthsChecked(const OrderRow& o) {
  int64_t months = loanMonths(o.LoanDeadline);
  if (months > kMaxLoanMonths) throw termOutOfRange();
  return months;
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------------

void writeJson(JsonWriter& w, const OrderInfoRow& o) {
  w.beginObject()
      .field("orderId", o.orderId)
      .field("phone", o.phone)
      .field("name", o.name)
      .field("loanDeadline", o.loanDeadline)
      .field("deadlineType", o.deadlineType)
      .field("loanDeadlineDay", o.loanDeadlineDay)
      .field("loanPurpose", o.loanPurpose)
      .field("loanRate", o.loanRate)
      .field("sumLoan", o.sumLoan)
      .field("monthlyPayments", o.monthlyPayments)
      .field("monthPayDay", o.monthPayDay)
      .field("createDate", o.createDate)
      .field("status", o.status)
      .field("statusName", o.statusName)
      .field("statusContent", o.statusContent)
      .field("everApproved", o.everApproved)
      .field("wallet", o.wallet)
      .field("repaymentAmount", o.repaymentAmount)
      .field("repaymentDate", o.repaymentDate)
      .field("deleted", o.deleted)
      .field("drawCode", o.drawCode)
      .field("bankName", o.bankName)
      .field("bankCard", o.bankCard)
      .field("bankCardInit", o.bankCardInit)
      .field("bankCardUpdate", o.bankCardUpdate)
      .field("sumLoanInit", o.sumLoanInit)
      .field("sumLoanUpdate", o.sumLoanUpdate)
      .field("channelCode", o.channelCode)
      .field("channelName", o.channelName)
      .field("withdrawalDate", o.withdrawalDate)
      .field("balance", o.balance)
      .field("withdrawal", o.withdrawal)
      .field("deviceType", o.deviceType)
      .field("lastLoginIp", o.lastLoginIp)
      .field("lastLoginCountry", o.lastLoginCountry)
      .field("lastLoginCity", o.lastLoginCity)
      .endObject();
}

void writeJson(JsonWriter& w, const OrderContractRow& c) {
  w.beginObject()
      .field("orderId", c.orderId)
      .field("status", c.status)
      .field("agreement", c.agreement)
      .field("sign", c.sign)
      .endObject();
}

JsonBody orderFieldsBody(std::string_view bodyText) {
  return JsonBody(bodyText, {"wallet"});
}

// Reads none of the three date-times, so an edit cannot reach those columns. An absent orderId
// stays absent, and applyOrderFields then does nothing.
orderFields orderFieldsFrom(const JsonBody& b) {
  orderFields f;
  f.orderId = b.str("orderId");
  f.phone = b.str("phone");
  f.name = b.str("name");
  f.loanDeadline = b.str("loanDeadline");
  f.deadlineType = b.i64("deadlineType");
  f.loanDeadlineDay = b.i64("loanDeadlineDay");
  f.loanPurpose = b.str("loanPurpose");
  f.loanRate = b.str("loanRate");
  f.sumLoan = b.str("sumLoan");
  f.monthlyPayments = b.str("monthlyPayments");
  f.monthPayDay = b.str("monthPayDay");
  f.status = b.str("status");
  f.statusName = b.str("statusName");
  f.statusContent = b.str("statusContent");
  f.everApproved = b.i64("everApproved");
  f.wallet = b.dec2("wallet");
  f.repaymentAmount = b.str("repaymentAmount");
  f.deleted = b.i64("deleted");
  f.drawCode = b.str("drawCode");
  f.bankName = b.str("bankName");
  f.bankCard = b.str("bankCard");
  f.bankCardInit = b.str("bankCardInit");
  f.bankCardUpdate = b.i64("bankCardUpdate");
  f.sumLoanInit = b.str("sumLoanInit");
  f.sumLoanUpdate = b.i64("sumLoanUpdate");
  f.channelCode = b.str("channelCode");
  f.channelName = b.str("channelName");
  return f;
}

// The first 30 positions are those of orderFromRow, but date-times stay texts here and do not go
// through toTime.
OrderInfoRow orderInfoFromRow(const Row& r, bool withLogin) {
  // `withLogin` must be the choice the select was built with, or the count does not match.
  if (r.size() != (withLogin ? kAdminListColumnCount : kWebListColumnCount)) {
    throw DbError("unexpected number of order listing columns: " + std::to_string(r.size()));
  }
  OrderInfoRow o;
  o.orderId = r.required(0);
  o.phone = r.str(1);
  o.name = r.str(2);
  o.loanDeadline = r.str(3);
  o.deadlineType = r.i64(4);
  o.loanDeadlineDay = r.i64(5);
  o.loanPurpose = r.str(6);
  o.loanRate = r.str(7);
  o.sumLoan = r.str(8);
  o.monthlyPayments = r.str(9);
  o.monthPayDay = r.str(10);
  o.createDate = r.time(11);
  o.status = r.str(12);
  o.statusName = r.str(13);
  o.statusContent = r.str(14);
  o.everApproved = r.i64(15);
  o.wallet = r.dec2(16);
  o.repaymentAmount = r.str(17);
  o.repaymentDate = r.time(18);
  o.deleted = r.i64(19);
  o.drawCode = r.str(20);
  o.bankName = r.str(21);
  o.bankCard = r.str(22);
  o.bankCardInit = r.str(23);
  o.bankCardUpdate = r.i64(24);
  o.sumLoanInit = r.str(25);
  o.sumLoanUpdate = r.i64(26);
  o.channelCode = r.str(27);
  o.channelName = r.str(28);
  o.withdrawalDate = r.time(29);
  o.balance = r.dec2(30);
  o.withdrawal = r.dec2(31);
  if (withLogin) {
    o.deviceType = r.str(32);
    o.lastLoginIp = r.str(33);
    o.lastLoginCountry = r.str(34);
    o.lastLoginCity = r.str(35);
  }
  return o;
}

// ---- loader and writers -----------------------------------------------------------------------------

std::optional<OrderRow> findOrder(Connection& conn, const std::string& orderId) {
  auto rows = conn.query(kSelectOrderById, {orderId});
  if (rows.empty()) return std::nullopt;
  return orderFromRow(rows.front());
}

std::optional<OrderRow> findOrder(const std::string& orderId) {
  auto lease = db().acquire();
  return findOrder(*lease, orderId);
}

OrderRow loadOrder(Connection& conn, const std::string& orderId) {
  auto order = findOrder(conn, orderId);
  // For callers that need the order to exist: a missing one is an error here, while findOrder
  // returns nothing.
  if (!order) throw DbError("sql: no rows in result set");
  return std::move(*order);
}

OrderRow loadOrder(const std::string& orderId) {
  auto lease = db().acquire();
  return loadOrder(*lease, orderId);
}

// Writes every field the record holds, changed or not. To update a few columns only, pass a record
// with just the ID and those fields set.
void saveOrder(Connection& conn, const OrderRow& order) {
  updateOrder(&conn, order.OrderId, orderColumns(order, false));
}

void saveOrder(const OrderRow& order) {
  updateOrder(nullptr, order.OrderId, orderColumns(order, false));
}

void applyOrderFields(const orderFields& in) {
  if (!in.orderId) return;
  SelectiveColumns cols;
  cols.add("PHONE", in.phone)
      .add("NAME", in.name)
      .add("LOAN_DEADLINE", in.loanDeadline)
      .add("DEADLINE_TYPE", in.deadlineType)
      .add("LOAN_DEADLINE_DAY", in.loanDeadlineDay)
      .add("LOAN_PURPOSE", in.loanPurpose)
      .add("LOAN_RATE", in.loanRate)
      .add("SUM_LOAN", in.sumLoan)
      .add("MONTHLY_PAYMENTS", in.monthlyPayments)
      .add("MONTH_PAY_DAY", in.monthPayDay)
      .add("STATUS", in.status)
      .add("STATUS_NAME", in.statusName)
      .add("STATUS_CONTENT", in.statusContent)
      .add("EVER_APPROVED", in.everApproved)
      .add("WALLET", in.wallet)
      .add("REPAYMENT_AMOUNT", in.repaymentAmount)
      .add("DELETED", in.deleted)
      .add("DRAW_CODE", in.drawCode)
      .add("BANK_NAME", in.bankName)
      .add("BANK_CARD", in.bankCard)
      .add("BANK_CARD_INIT", in.bankCardInit)
      .add("BANK_CARD_UPDATE", in.bankCardUpdate)
      .add("SUM_LOAN_INIT", in.sumLoanInit)
      .add("SUM_LOAN_UPDATE", in.sumLoanUpdate)
      .add("CHANNEL_CODE", in.channelCode)
      .add("CHANNEL_NAME", in.channelName);
  // An orderId that is present but empty also ends without a statement, inside updateOrder.
  updateOrder(nullptr, *in.orderId, std::move(cols));
}

// ---- loan terms -------------------------------------------------------------------------------------

FeeRate loanFeeRateRaw(const std::string& term) {
  // A database error, a missing row, an empty text or one that is not an object all return this
  // record with `found` false, which recalcLoanInfo prices as a zero rate.
  FeeRate out;
  std::optional<Row> row;
  try {
    row = db().queryOne(kSelectFeeRates);
  } catch (const DbError&) {
    return out;
  }
  if (!row || row->size() != 1 || row->isNull(0)) return out;
  std::string text(trimBlanks(row->text(0)));
  if (text.empty()) return out;
  auto members = rawObjectMembers(text);
  if (!members) return out;
  for (const auto& [key, raw] : *members) {
    // The term is compared as text, so "03" does not find the key "3". The loop runs on after a
    // match: if the list repeats a key, the last one counts.
    if (key != term) continue;
    // The value may be stored as a JSON string or as a bare number. The unquoted text is kept
    // beside the parsed rate because it becomes the order's LoanRate as it stands.
    out.text = withoutQuotes(std::string(trimBlanks(raw)));
    out.rate = parseDec(out.text);
    out.found = true;
  }
  return out;
}

DayLoanFee findDayLoanFee(const mpq_class& principal) {
  DayLoanFee out;
  double amount = decToDouble(principal);
  // Bands hold finite amounts only; an infinite bound parameter would be refused by the server.
  if (!std::isfinite(amount)) return out;
  try {
    auto row = db().queryOne(kSelectDayLoanFeeByAmount, {amount, amount});
    if (!row || row->size() != 2) return out;
    out.fee7 = parseDec(row->text(0));
    out.fee14 = parseDec(row->text(1));
    // Set last, so `found` means that both fees were read.
    out.found = true;
  } catch (const DbError&) {
    // A fresh record, since `out` may already hold the first fee when reading the second one
    // throws.
    return DayLoanFee{};
  }
  return out;
}

int64_t loanMonths(const std::optional<std::string>& loanDeadline) {
  // The term is free text of which only the digits count: "12 months" is 12. An absent term, one
  // without digits, zero, or a number too large for 64 bits all count as one month.
  if (!loanDeadline) return 1;
  std::string digits = digitsOnly(*loanDeadline);
  if (digits.empty()) return 1;
  int64_t months = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), months);
  if (ec != std::errc() || p != digits.data() + digits.size()) return 1;
  return months < 1 ? 1 : months;
}

void checkLoanTerm(const OrderRow& order) {
  if (isDayLoan(order)) {
    int64_t days = order.LoanDeadlineDay.value_or(kDefaultLoanDays);
    // Zero days pass; only a negative count or one above the limit is refused.
    if (days < 0 || days > kMaxLoanDays) throw termOutOfRange();
    return;
  }
  // Called for its exception only; the count is not needed here.
  monthsChecked(order);
}

std::time_t plusDays(std::time_t base, int64_t days) {
  std::tm tm{};
  localtime_r(&base, &tm);
  // The day may run past the month's end, and mktime carries it over: 25 January plus 30 days is
  // day 55, which becomes 24 February. The callers here check the term first, which bounds the
  // count before this cast.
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

// Rounds at each step, in exact rationals. With 1000 at 5.125 percent over 3 months the fraction
// 0.05125 becomes 0.0513, the interest 51.30, the total 1051.30 and the instalment 350.43. The
// total is not adjusted to three times 350.43; buildPlans puts the difference into the last
// instalment.
MonthLoanMoney monthLoanMoney(const mpq_class& principal, const mpq_class& ratePercent, int64_t months) {
  // The rate is a percentage for the whole term, taken as a fraction with four decimals.
  mpq_class r = roundHalfUp(ratePercent / 100, kRateScale);
  mpq_class interest = roundHalfUp(principal * r, kMoneyScale);
  mpq_class total = principal + interest;
  // The lower limit of 1 guards the division against a zero count from a direct caller.
  mpq_class perMonth = total / mpq_class(static_cast<long>(std::max<int64_t>(months, 1)));
  return {total, roundHalfUp(perMonth, kMoneyScale)};
}

mpq_class dayLoanFee(const DayLoanFee& band, int64_t days) {
  if (!band.found) return 0;
  // Two fees cover all lengths: 14 days takes its own, and any other count, such as 10 or 30,
  // takes the 7-day fee.
  return days == 14 ? band.fee14 : band.fee7;
}

// Uses the stored settings, read from the database at the time of the call; the overload below
// lets a caller supply its own lookups.
void recalcLoanInfo(OrderRow& order) {
  recalcLoanInfo(order, LoanSettings{loanFeeRateRaw, findDayLoanFee});
}

void recalcLoanInfo(OrderRow& order, const LoanSettings& settings) {
  if (!order.SumLoan || trimBlanks(*order.SumLoan).empty()) return;
  // Must stay ahead of the assignments below, so that a refused term leaves the order unchanged.
  checkLoanTerm(order);
  const std::time_t base = order.CreateDate.value_or(nowSeconds());
  const mpq_class principal = parseDec(*order.SumLoan);
  // Totals get at least two decimals, and more when the loan sum is written with more: "1000.125"
  // gives three.
  const int scale = std::max(kMoneyScale, decScale(*order.SumLoan));

  if (isDayLoan(order)) {
    const int64_t days = order.LoanDeadlineDay.value_or(kDefaultLoanDays);
    // The term text of a day loan is overwritten with its day count, so it also shows the default
    // of 7 when none was given.
    order.LoanDeadline = std::to_string(days);
    order.RepaymentDate = plusDays(base, days);
    mpq_class total = principal + dayLoanFee(settings.dayLoanBand(principal), days);
    // A day loan costs a flat fee instead of a rate and is paid at once, so the total and the
    // monthly payment are the same amount.
    order.LoanRate = "0";
    order.RepaymentAmount = fmtDec(total, scale);
    order.MonthlyPayments = fmtDec(total, scale);
  } else {
    const int64_t months = monthsChecked(order);
    order.RepaymentDate = plusDays(base, kDaysPerMonth * months);
    FeeRate rate;
    // The rate is looked up by the whole term text, although the month count uses only its digits:
    // "3 months" counts as three months but needs a key spelled just like that.
    if (order.LoanDeadline) rate = settings.feeRate(*order.LoanDeadline);
    if (!rate.found) {
      // Both are reset, since a lookup may have filled in a text or a rate without reporting a
      // match.
      rate.rate = 0;
      rate.text = "0";
    }
    MonthLoanMoney money = monthLoanMoney(principal, rate.rate, months);
    order.LoanRate = rate.text;
    order.RepaymentAmount = fmtDec(money.total, scale);
    order.MonthlyPayments = fmtDec(money.instalment, kMoneyScale);
  }
  // Applies to both kinds: an order created on 10 January gets 9 February, 30 days later, and so
  // the text "9".
  order.MonthPayDay = dayOfMonthText(plusDays(base, kDaysPerMonth));
}

// ---- repayment plans --------------------------------------------------------------------------------

std::vector<planItem> buildPlans(const OrderRow& order) {
  // Also becomes the creation time of the instalments, so they carry the order's date and not the
  // moment of writing.
  const std::time_t base = order.CreateDate.value_or(nowSeconds());
  const mpq_class total = order.RepaymentAmount ? parseDec(*order.RepaymentAmount) : mpq_class(0);
  auto item = [&](int64_t periodNo, int64_t type, mpq_class amount, std::time_t due) {
    return planItem{order.OrderId, order.Phone, periodNo, type, std::move(amount), due, base};
  };
  // One instalment for the full amount, due on the creation date when the order has no repayment
  // date.
  if (isDayLoan(order)) return {item(1, kDayLoan, total, order.RepaymentDate.value_or(base))};

  const int64_t n = monthsChecked(order);
  const mpq_class count(static_cast<long>(n));
  mpq_class per = order.MonthlyPayments ? parseDec(*order.MonthlyPayments) : mpq_class(0);
  // Covers an order without a usable monthly payment by splitting the total evenly.
  if (per <= 0) per = roundHalfUp(total / count, kMoneyScale);
  std::vector<planItem> items;
  items.reserve(static_cast<size_t>(n));
  // Rounding differences end up in the last instalment: a total of 1051.30 at 350.43 a month gives
  // 350.43, 350.43 and 350.44. With a single period the last is also the first and takes the whole
  // total.
  for (int64_t i = 1; i <= n; ++i) {
    mpq_class amount = per;
    if (i == n) {
      // The last instalment takes what the others leave, unless that would be negative.
      amount = total - roundHalfUp(per * mpq_class(static_cast<long>(n - 1)), kMoneyScale);
      // For example, a total of 100 with 60 a month over three periods would leave -20, so the
      // last instalment becomes 33.33.
      if (amount < 0) amount = roundHalfUp(total / count, kMoneyScale);
    }
    // Counted from the base and not from the previous due date. For an order with a creation date
    // the last one falls on the repayment date that recalcLoanInfo sets.
    items.push_back(item(i, kMonthLoan, std::move(amount), plusDays(base, kDaysPerMonth * i)));
  }
  return items;
}

void writePlan(Connection& conn, const OrderRow& order, PlanWrite mode) {
  if (order.OrderId.empty()) return;
  // Built before the lock and the delete, so a refused term leaves the stored plan in place.
  std::vector<planItem> items = buildPlans(order);
  // The lock lasts until the transaction ends, so the caller must have one open on this
  // connection; without it the count, delete and inserts below would not be held together.
  conn.query(kLockOrder, {order.OrderId});
  if (mode == PlanWrite::IfMissing) {
    auto rows = conn.query(kCountPlan, {order.OrderId});
    if (!rows.empty() && rows.front().i64(0).value_or(0) > 0) return;
  } else {
    conn.exec(kDeletePlan, {order.OrderId});
  }
  for (const auto& it : items) {
    // The phone may be NULL. Amounts are stored with two decimals even when the order's total
    // carries more.
    conn.exec(kInsertPlan, {it.orderId, sqlParam(it.phone), it.periodNo, it.deadlineType,
                            fmtDec(it.amount, kMoneyScale), timestamp(it.dueDate), timestamp(it.createTime)});
  }
}

void writePlan(const OrderRow& order, PlanWrite mode) {
  if (order.OrderId.empty()) return;
  // Most views of an order find its plan: they need neither a transaction nor the order's lock.
  if (mode == PlanWrite::IfMissing) {
    // Only a shortcut taken without a lock; when it finds nothing, the other overload counts again
    // after locking the order.
    auto count = db().queryOne(kCountPlan, {order.OrderId});
    if (count && count->i64(0).value_or(0) > 0) return;
  }
  // Each try takes a new lease and transaction. Both are destroyed before the catch block runs, so
  // a retry starts from nothing and not from half a plan.
  for (int attempt = 1;; ++attempt) {
    try {
      auto lease = db().acquire();
      Transaction tx(lease);
      writePlan(*lease, order, mode);
      tx.commit();
      return;
    } catch (const DbError& e) {
      // Without an order row to lock, two first writers can still meet on the (order, period) key:
      // the loser finds the winner's plan, which is what it wanted to store.
      if (mode == PlanWrite::IfMissing && e.code() == kDuplicateKey) return;
      // Only a deadlock is worth repeating, since the server has undone the transaction and the
      // same work may now succeed. Other errors, including a duplicate key while replacing, go to
      // the caller.
      if (e.code() == kErDeadlock && attempt < kPlanAttempts) continue;
      throw;
    }
  }
}

// Joins the caller's transaction, so the new plan becomes visible together with the caller's other
// changes to the order. It has no retry: a deadlock reaches the caller, whose whole transaction is
// undone.
void rebuildPlan(Connection& conn, const OrderRow& order) {
  writePlan(conn, order, PlanWrite::Replace);
}

// Runs in a transaction of its own, with the deadlock retries of writePlan.
void rebuildPlan(const OrderRow& order) {
  writePlan(order, PlanWrite::Replace);
}

// ---- status words -----------------------------------------------------------------------------------

std::optional<wordsRow> findWords(const std::string& tipsId) {
  try {
    auto row = db().queryOne(kSelectWords, {tipsId});
    if (!row) return std::nullopt;
    // The ID comes from the argument because the select does not return it.
    return wordsRow{tipsId, row->str(0), row->i64(1), row->str(2)};
  } catch (const DbError&) {
    // A database error looks the same as an unknown code, so callers handle one case: no words.
    return std::nullopt;
  }
}

void registerOrderWriteRoutes(Mux&) {}

}  // namespace vemo
