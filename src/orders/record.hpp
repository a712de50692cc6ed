#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmpxx.h>

#include "frame/router.hpp"
#include "platform/json.hpp"
#include "platform/money.hpp"
#include "platform/sql.hpp"

namespace vemo {

// ---- order records --------------------------------------------------------------------------------

// An order in memory, as the loader reads it and the writers write it. An absent field is NULL when
// read and leaves its column unchanged when written; none of the writers can set a column to NULL.
// Date-times are local time (seconds since the epoch); they reach the database as local
// "YYYY-MM-DD hh:mm:ss" texts.
struct OrderRow {
  std::string OrderId;
  std::optional<std::string> Phone;
  std::optional<std::string> Name;
  std::optional<std::string> LoanDeadline;
  std::optional<int64_t> DeadlineType;
  std::optional<int64_t> LoanDeadlineDay;
  std::optional<std::string> LoanPurpose;
  std::optional<std::string> LoanRate;
  std::optional<std::string> SumLoan;
  std::optional<std::string> MonthlyPayments;
  std::optional<std::string> MonthPayDay;
  std::optional<std::time_t> CreateDate;
  std::optional<std::string> Status;
  std::optional<std::string> StatusName;
  std::optional<std::string> StatusContent;
  std::optional<int64_t> EverApproved;
  std::optional<Dec2> Wallet;
  std::optional<std::string> RepaymentAmount;
  std::optional<std::time_t> RepaymentDate;
  std::optional<int64_t> Deleted;
  std::optional<std::string> DrawCode;
  std::optional<std::string> BankName;
  std::optional<std::string> BankCard;
  std::optional<std::string> BankCardInit;
  std::optional<int64_t> BankCardUpdate;
  std::optional<std::string> SumLoanInit;
  std::optional<int64_t> SumLoanUpdate;
  std::optional<std::string> ChannelCode;
  std::optional<std::string> ChannelName;
  std::optional<std::time_t> WithdrawalDate;
};

// An order as JSON: the row of every order listing. Date-times are "YYYY-MM-DD hh:mm:ss" texts;
// `phone` and `name` come from the member when the member row has them. The four login fields are
// filled by the back-office listing only.
struct OrderInfoRow {
  std::string orderId;
  std::optional<std::string> phone;
  std::optional<std::string> name;
  std::optional<std::string> loanDeadline;
  std::optional<int64_t> deadlineType;
  std::optional<int64_t> loanDeadlineDay;
  std::optional<std::string> loanPurpose;
  std::optional<std::string> loanRate;
  std::optional<std::string> sumLoan;
  std::optional<std::string> monthlyPayments;
  std::optional<std::string> monthPayDay;
  std::optional<std::string> createDate;
  std::optional<std::string> status;
  std::optional<std::string> statusName;
  std::optional<std::string> statusContent;
  std::optional<int64_t> everApproved;
  std::optional<Dec2> wallet;
  std::optional<std::string> repaymentAmount;
  std::optional<std::string> repaymentDate;
  std::optional<int64_t> deleted;
  std::optional<std::string> drawCode;
  std::optional<std::string> bankName;
  std::optional<std::string> bankCard;
  std::optional<std::string> bankCardInit;
  std::optional<int64_t> bankCardUpdate;
  std::optional<std::string> sumLoanInit;
  std::optional<int64_t> sumLoanUpdate;
  std::optional<std::string> channelCode;
  std::optional<std::string> channelName;
  std::optional<std::string> withdrawalDate;
  std::optional<Dec2> balance;
  std::optional<Dec2> withdrawal;
  std::optional<std::string> deviceType;
  std::optional<std::string> lastLoginIp;
  std::optional<std::string> lastLoginCountry;
  std::optional<std::string> lastLoginCity;
};

// The back-office input of the generic order update and the deletion; the argument of
// `applyOrderFields`. It carries no date-times.
struct orderFields {
  std::optional<std::string> orderId;
  std::optional<std::string> phone;
  std::optional<std::string> name;
  std::optional<std::string> loanDeadline;
  std::optional<int64_t> deadlineType;
  std::optional<int64_t> loanDeadlineDay;
  std::optional<std::string> loanPurpose;
  std::optional<std::string> loanRate;
  std::optional<std::string> sumLoan;
  std::optional<std::string> monthlyPayments;
  std::optional<std::string> monthPayDay;
  std::optional<std::string> status;
  std::optional<std::string> statusName;
  std::optional<std::string> statusContent;
  std::optional<int64_t> everApproved;
  std::optional<Dec2> wallet;
  std::optional<std::string> repaymentAmount;
  std::optional<int64_t> deleted;
  std::optional<std::string> drawCode;
  std::optional<std::string> bankName;
  std::optional<std::string> bankCard;
  std::optional<std::string> bankCardInit;
  std::optional<int64_t> bankCardUpdate;
  std::optional<std::string> sumLoanInit;
  std::optional<int64_t> sumLoanUpdate;
  std::optional<std::string> channelCode;
  std::optional<std::string> channelName;
};

// The brief of a member's order read by the member account view (whose query decides the fields).
struct webOrderBrief {
  std::string OrderId;
  std::optional<std::string> Phone;
  std::optional<std::string> Name;
  std::optional<std::string> LoanDeadline;
  std::optional<int64_t> DeadlineType;
  std::optional<int64_t> LoanDeadlineDay;
  std::optional<std::string> LoanRate;
  std::optional<std::string> SumLoan;
  std::optional<std::string> MonthlyPayments;
  std::optional<std::string> MonthPayDay;
  std::optional<std::time_t> CreateDate;
  std::optional<std::string> Status;
  std::optional<std::string> StatusName;
  std::optional<std::string> StatusContent;
  std::optional<int64_t> EverApproved;
  std::optional<std::string> RepaymentAmount;
  std::optional<std::time_t> RepaymentDate;
  std::optional<int64_t> Deleted;
};

// One ORDER_CONTRACT row.
struct OrderContractRow {
  std::string orderId;
  std::optional<int64_t> status;
  std::optional<std::string> agreement;
  std::optional<std::string> sign;
};

// One instalment of a repayment plan in memory.
struct planItem {
  std::string orderId;
  std::optional<std::string> phone;
  int64_t periodNo = 0;
  int64_t deadlineType = 0;
  mpq_class amount;
  std::time_t dueDate = 0;
  std::time_t createTime = 0;
};

// The status words of one status code.
struct wordsRow {
  std::string tipsId;
  std::optional<std::string> tipsName;
  std::optional<int64_t> loanOrderStatus;
  std::optional<std::string> loanOrderContent;
};

void writeJson(JsonWriter& w, const OrderInfoRow& o);
void writeJson(JsonWriter& w, const OrderContractRow& c);

// Lenient reader of `orderFields` from a request body: a `wallet` that is not a JSON number ends the
// decoding there (it and the keys after it are absent, and the body is not complete()).
JsonBody orderFieldsBody(std::string_view bodyText);
orderFields orderFieldsFrom(const JsonBody& body);

// ---- statement pieces shared by the order queries -------------------------------------------------

// The 30 ORDER_INFO columns in table order, for statements on the table alone.
inline constexpr std::string_view kOrderColumns =
    "ORDER_ID, PHONE, NAME, LOAN_DEADLINE, DEADLINE_TYPE, LOAN_DEADLINE_DAY, LOAN_PURPOSE, LOAN_RATE, "
    "SUM_LOAN, MONTHLY_PAYMENTS, MONTH_PAY_DAY, CREATE_DATE, STATUS, STATUS_NAME, STATUS_CONTENT, "
    "EVER_APPROVED, WALLET, REPAYMENT_AMOUNT, REPAYMENT_DATE, DELETED, DRAW_CODE, BANK_NAME, BANK_CARD, "
    "BANK_CARD_INIT, BANK_CARD_UPDATE, SUM_LOAN_INIT, SUM_LOAN_UPDATE, CHANNEL_CODE, CHANNEL_NAME, "
    "WITHDRAWAL_DATE";

// The select list of the member-side order listings, over "ORDER_INFO o LEFT JOIN MEMBER_INFO m":
// the 30 order columns (phone and name from the member when present), then BALANCE, WITHDRAWAL.
// Read with `scanWebOrderInfo`.
inline constexpr std::string_view kWebOrderInfoSelect =
    "SELECT o.ORDER_ID, COALESCE(m.ID, o.PHONE) as PHONE, COALESCE(m.NAME, o.NAME) as NAME, "
    "o.LOAN_DEADLINE, o.DEADLINE_TYPE, o.LOAN_DEADLINE_DAY, o.LOAN_PURPOSE, o.LOAN_RATE, o.SUM_LOAN, "
    "o.MONTHLY_PAYMENTS, o.MONTH_PAY_DAY, o.CREATE_DATE, o.STATUS, o.STATUS_NAME, o.STATUS_CONTENT, "
    "o.EVER_APPROVED, o.WALLET, o.REPAYMENT_AMOUNT, o.REPAYMENT_DATE, o.DELETED, o.DRAW_CODE, o.BANK_NAME, "
    "o.BANK_CARD, o.BANK_CARD_INIT, o.BANK_CARD_UPDATE, o.SUM_LOAN_INIT, o.SUM_LOAN_UPDATE, o.CHANNEL_CODE, "
    "o.CHANNEL_NAME, o.WITHDRAWAL_DATE, m.BALANCE, m.WITHDRAWAL";

// The same followed by the member's DEVICE_TYPE, LAST_LOGIN_IP, LAST_LOGIN_COUNTRY, LAST_LOGIN_CITY:
// the back-office listing, read with `scanOrderInfo`.
inline constexpr std::string_view kAdminOrderInfoSelect =
    "SELECT o.ORDER_ID, COALESCE(m.ID, o.PHONE) as PHONE, COALESCE(m.NAME, o.NAME) as NAME, "
    "o.LOAN_DEADLINE, o.DEADLINE_TYPE, o.LOAN_DEADLINE_DAY, o.LOAN_PURPOSE, o.LOAN_RATE, o.SUM_LOAN, "
    "o.MONTHLY_PAYMENTS, o.MONTH_PAY_DAY, o.CREATE_DATE, o.STATUS, o.STATUS_NAME, o.STATUS_CONTENT, "
    "o.EVER_APPROVED, o.WALLET, o.REPAYMENT_AMOUNT, o.REPAYMENT_DATE, o.DELETED, o.DRAW_CODE, o.BANK_NAME, "
    "o.BANK_CARD, o.BANK_CARD_INIT, o.BANK_CARD_UPDATE, o.SUM_LOAN_INIT, o.SUM_LOAN_UPDATE, o.CHANNEL_CODE, "
    "o.CHANNEL_NAME, o.WITHDRAWAL_DATE, m.BALANCE, m.WITHDRAWAL, m.DEVICE_TYPE, m.LAST_LOGIN_IP, "
    "m.LAST_LOGIN_COUNTRY, m.LAST_LOGIN_CITY";

// Converts one row of either listing select; `withLogin` for the back-office one. A value that does not
// convert throws DbError. Used by `scanWebOrderInfo` (order_web) and `scanOrderInfo` (order).
OrderInfoRow orderInfoFromRow(const Row& row, bool withLogin);

// The present fields of the order as selective columns in table order (ORDER_ID first when `withId`),
// date-times as local timestamp texts and the wallet as a floating-point number.
SelectiveColumns orderColumns(const OrderRow& order, bool withId);

// ---- loader and writers ---------------------------------------------------------------------------

// The order with that ID, deleted or not. No row throws DbError (like any read error).
OrderRow loadOrder(const std::string& orderId);
// The same on a leased connection, for callers inside a transaction.
OrderRow loadOrder(Connection& conn, const std::string& orderId);

// The order with that ID, or none when there is no such row. Throws DbError on a read error.
std::optional<OrderRow> findOrder(const std::string& orderId);
std::optional<OrderRow> findOrder(Connection& conn, const std::string& orderId);

// Updates, by ORDER_ID, every column whose field is present (columns 2-30). Does nothing without an ID
// or without a present field. Throws DbError on failure.
void saveOrder(const OrderRow& order);
void saveOrder(Connection& conn, const OrderRow& order);

// The same over the columns `orderFields` carries; nothing without `orderId`.
void applyOrderFields(const orderFields& in);

// ---- loan terms and repayment plans ---------------------------------------------------------------

// The longest plan the service builds: a month-loan term whose digits exceed it, or a day-loan term
// outside 0..kMaxLoanDays, is refused (kTermOutOfRange) instead of computed.
inline constexpr int64_t kMaxLoanMonths = 360;
inline constexpr int64_t kMaxLoanDays = kMaxLoanMonths * 30;
inline constexpr int kTermOutOfRangeCode = 7000;
inline constexpr std::string_view kTermOutOfRange = "借款期限超出范围";

// The fee rate configured for the term (the key exactly as given): the rate in percent, its text, and
// whether it was found. Any read or parse failure is "not found".
struct FeeRate {
  mpq_class rate;
  std::string text;
  bool found = false;
};
FeeRate loanFeeRateRaw(const std::string& term);

// The day-loan fees of the band holding the principal; not found without a band or on a read error.
struct DayLoanFee {
  mpq_class fee7;
  mpq_class fee14;
  bool found = false;
};
DayLoanFee findDayLoanFee(const mpq_class& principal);

// Number of months of a month-loan term: the integer of its digits; 1 when absent, without digits,
// beyond the 64-bit range or below 1. Not bounded (see kMaxLoanMonths).
int64_t loanMonths(const std::optional<std::string>& loanDeadline);

// Throws Refusal{kTermOutOfRangeCode, kTermOutOfRange} when the order's term is beyond the bound: a
// month loan of more than kMaxLoanMonths months, a day loan of fewer than 0 or more than kMaxLoanDays.
void checkLoanTerm(const OrderRow& order);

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

// Recomputes LoanRate, RepaymentAmount, MonthlyPayments, MonthPayDay, RepaymentDate (and for day loans
// LoanDeadline) in memory from SumLoan, the kind, the term and the loan settings. Changes nothing when
// SumLoan is absent or blank. Throws Refusal{kTermOutOfRangeCode, kTermOutOfRange} for a term beyond
// the bound, before changing anything.
void recalcLoanInfo(OrderRow& order);

// The same with the settings look-ups given (the fee rate of a term, the band of a principal), so the
// computation can run without a database; `recalcLoanInfo(order)` passes loanFeeRateRaw and
// findDayLoanFee.
struct LoanSettings {
  std::function<FeeRate(const std::string& term)> feeRate;
  std::function<DayLoanFee(const mpq_class& principal)> dayLoanBand;
};
void recalcLoanInfo(OrderRow& order, const LoanSettings& settings);

// The instalments of the order's plan; reads nothing from the database. Throws the same Refusal as
// recalcLoanInfo for a term beyond the bound.
std::vector<planItem> buildPlans(const OrderRow& order);

// `ensurePlan` is declared in order_web.hpp.

// Replaces the order's instalments inside the caller's transaction on `conn` (the caller commits).
void rebuildPlan(Connection& conn, const OrderRow& order);

// The plan writer behind ensurePlan and rebuildPlan. It first locks the order row, so all plan writers
// of one order run one after the other; IfMissing then stores the plan only when the order has no
// instalment, Replace deletes the instalments and stores the plan. The first form runs in a
// transaction of its own (a deadlock victim is run again); the second inside the caller's.
enum class PlanWrite { IfMissing, Replace };
void writePlan(const OrderRow& order, PlanWrite mode);
void writePlan(Connection& conn, const OrderRow& order, PlanWrite mode);

// Replaces the order's instalments (all unpaid again) in one transaction; concurrent rebuilds of one
// order run one after the other. Throws DbError (nothing changed) and the term Refusal.
void rebuildPlan(const OrderRow& order);

// ---- status words ---------------------------------------------------------------------------------

// The words of a status code, deleted words included; none for no row or a read error.
std::optional<wordsRow> findWords(const std::string& tipsId);

// The back-office order edits.
void registerOrderWriteRoutes(Mux& mux);

}  // namespace vemo
