#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/loan.hpp"
#include "platform/json.hpp"
#include "platform/money.hpp"
#include "platform/sql.hpp"

namespace vemo {

// ---- the order record ---------------------------------------------------------------------------------

// One ORDER_INFO row. An absent field is NULL when read and leaves its column unchanged when written;
// none of the writers can set a column to NULL. Date-times are local "YYYY-MM-DD hh:mm:ss" texts, the
// way the database stores them. Every column is described once, in kOrderTable below: the loader's
// select list, the row readers, the selective INSERT and UPDATE, the JSON shapes and the edit reader
// all come from there, so a new column is one member here and one entry there.
struct Order {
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
  std::optional<std::string> CreateDate;
  std::optional<std::string> Status;
  std::optional<std::string> StatusName;
  std::optional<std::string> StatusContent;
  std::optional<int64_t> EverApproved;
  // The column's exact decimal text: an order saved back never passes its amount through a double.
  std::optional<std::string> Wallet;
  std::optional<std::string> RepaymentAmount;
  std::optional<std::string> RepaymentDate;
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
  std::optional<std::string> WithdrawalDate;
};

// ---- the column table ---------------------------------------------------------------------------------

enum class ColumnKind {
  Id,     // ORDER_ID: never NULL, never in a SET list
  Text,   // text as stored
  Int,    // integer
  Money,  // exact decimal text; JSON shows it as a number with two decimals
  Time,   // date-time; not taken from edit requests
};

using OrderField =
    std::variant<std::string Order::*, std::optional<std::string> Order::*, std::optional<int64_t> Order::*>;

struct OrderColumn {
  std::string_view name;  // ORDER_INFO column
  std::string_view key;   // JSON key
  ColumnKind kind;
  OrderField field;
  // The member's column that the member-joined reads show instead, when the member row has it.
  std::string_view memberColumn = {};
};

// The ORDER_INFO columns in table order.
inline constexpr OrderColumn kOrderTable[] = {
    {"ORDER_ID", "orderId", ColumnKind::Id, &Order::OrderId},
    {"PHONE", "phone", ColumnKind::Text, &Order::Phone, "ID"},
    {"NAME", "name", ColumnKind::Text, &Order::Name, "NAME"},
    {"LOAN_DEADLINE", "loanDeadline", ColumnKind::Text, &Order::LoanDeadline},
    {"DEADLINE_TYPE", "deadlineType", ColumnKind::Int, &Order::DeadlineType},
    {"LOAN_DEADLINE_DAY", "loanDeadlineDay", ColumnKind::Int, &Order::LoanDeadlineDay},
    {"LOAN_PURPOSE", "loanPurpose", ColumnKind::Text, &Order::LoanPurpose},
    {"LOAN_RATE", "loanRate", ColumnKind::Text, &Order::LoanRate},
    {"SUM_LOAN", "sumLoan", ColumnKind::Text, &Order::SumLoan},
    {"MONTHLY_PAYMENTS", "monthlyPayments", ColumnKind::Text, &Order::MonthlyPayments},
    {"MONTH_PAY_DAY", "monthPayDay", ColumnKind::Text, &Order::MonthPayDay},
    {"CREATE_DATE", "createDate", ColumnKind::Time, &Order::CreateDate},
    {"STATUS", "status", ColumnKind::Text, &Order::Status},
    {"STATUS_NAME", "statusName", ColumnKind::Text, &Order::StatusName},
    {"STATUS_CONTENT", "statusContent", ColumnKind::Text, &Order::StatusContent},
    {"EVER_APPROVED", "everApproved", ColumnKind::Int, &Order::EverApproved},
    {"WALLET", "wallet", ColumnKind::Money, &Order::Wallet},
    {"REPAYMENT_AMOUNT", "repaymentAmount", ColumnKind::Text, &Order::RepaymentAmount},
    {"REPAYMENT_DATE", "repaymentDate", ColumnKind::Time, &Order::RepaymentDate},
    {"DELETED", "deleted", ColumnKind::Int, &Order::Deleted},
    {"DRAW_CODE", "drawCode", ColumnKind::Text, &Order::DrawCode},
    {"BANK_NAME", "bankName", ColumnKind::Text, &Order::BankName},
    {"BANK_CARD", "bankCard", ColumnKind::Text, &Order::BankCard},
    {"BANK_CARD_INIT", "bankCardInit", ColumnKind::Text, &Order::BankCardInit},
    {"BANK_CARD_UPDATE", "bankCardUpdate", ColumnKind::Int, &Order::BankCardUpdate},
    {"SUM_LOAN_INIT", "sumLoanInit", ColumnKind::Text, &Order::SumLoanInit},
    {"SUM_LOAN_UPDATE", "sumLoanUpdate", ColumnKind::Int, &Order::SumLoanUpdate},
    {"CHANNEL_CODE", "channelCode", ColumnKind::Text, &Order::ChannelCode},
    {"CHANNEL_NAME", "channelName", ColumnKind::Text, &Order::ChannelName},
    {"WITHDRAWAL_DATE", "withdrawalDate", ColumnKind::Time, &Order::WithdrawalDate},
};

// A shape of the order: some of the table's columns in an order of its own (a select list, the keys of
// a JSON object). Built from JSON keys; an unknown key is a programming error (std::logic_error).
class OrderView {
 public:
  explicit OrderView(std::initializer_list<std::string_view> keys);
  // Every column in table order.
  static const OrderView& all();
  std::span<const OrderColumn* const> columns() const { return columns_; }
  size_t size() const { return columns_.size(); }

 private:
  OrderView() = default;
  std::vector<const OrderColumn*> columns_;
};

// The select list of the view's columns: bare names over ORDER_INFO alone, or "o."-qualified over
// "ORDER_INFO o LEFT JOIN MEMBER_INFO m", where a column with a member column reads
// "COALESCE(m.<member>, o.<name>) as <name>".
std::string selectList(const OrderView& view, bool memberJoin);

// How a row reader takes the values it cannot use as they are.
enum class RowRead {
  // The record of the loader and the writers: date-times are read as local times (one that is not a
  // date-time fails the read with DbError) and kept as their canonical text.
  Record,
  // The same, but a date-time that cannot be read is absent.
  Lenient,
  // A listing's display: date-times as the database gives them; an amount must read as a number.
  Display,
};

// The view's columns from row columns first.. of a select of selectList(view). A value that does not
// convert throws DbError.
Order readOrder(const Row& row, const OrderView& view, RowRead how, size_t first = 0);

// The present fields of the order as selective columns in table order (ORDER_ID first when `withId`).
SelectiveColumns presentColumns(const Order& order, bool withId);

// Writes the view's fields as JSON members (no braces) in the view's order; absent ones as null.
void writeFields(JsonWriter& w, const Order& order, const OrderView& view);

// The lenient reader of the back-office generic update and deletion: every field but the date-times.
// A `wallet` that is not a JSON number ends the decoding there (it and the keys after it are absent,
// and the body is not complete()); an absent orderId is empty.
JsonBody orderEditBody(std::string_view bodyText);
Order orderFromEdit(const JsonBody& body);

// ---- listing rows -------------------------------------------------------------------------------------

// An order as the listings show it: the order (phone and name from the member when the member row has
// them), then the member's money and, in the back office, the member's last login.
struct OrderInfo {
  Order order;
  std::optional<Dec2> balance;
  std::optional<Dec2> withdrawal;
  std::optional<std::string> deviceType;
  std::optional<std::string> lastLoginIp;
  std::optional<std::string> lastLoginCountry;
  std::optional<std::string> lastLoginCity;
};

// Every column of the order, then the member's BALANCE, WITHDRAWAL and, `withLogin`, DEVICE_TYPE,
// LAST_LOGIN_IP, LAST_LOGIN_COUNTRY, LAST_LOGIN_CITY, over "ORDER_INFO o LEFT JOIN MEMBER_INFO m".
std::string orderInfoSelect(bool withLogin);

// Converts one row of orderInfoSelect(withLogin). A value that does not convert throws DbError.
OrderInfo orderInfoFromRow(const Row& row, bool withLogin);

// Every JSON key, login fields included (null in the member-side listings).
void writeJson(JsonWriter& w, const OrderInfo& o);

// ---- other order records ------------------------------------------------------------------------------

// One ORDER_CONTRACT row.
struct OrderContractRow {
  std::string orderId;
  std::optional<int64_t> status;
  std::optional<std::string> agreement;
  std::optional<std::string> sign;
};
void writeJson(JsonWriter& w, const OrderContractRow& c);

// The status words of one status code.
struct wordsRow {
  std::string tipsId;
  std::optional<std::string> tipsName;
  std::optional<int64_t> loanOrderStatus;
  std::optional<std::string> loanOrderContent;
};

// ---- the order's loan terms ---------------------------------------------------------------------------

// The loan fields of the order, with its date-times as local times.
LoanTerms loanTermsOf(const Order& order);

// Throws Refusal{kTermOutOfRangeCode, kTermOutOfRange} when the order's term is beyond the bound.
void checkLoanTerm(const Order& order);

// Recomputes LoanRate, RepaymentAmount, MonthlyPayments, MonthPayDay, RepaymentDate (and for day loans
// LoanDeadline) from SumLoan, the kind, the term and the settings (priceLoan). Changes nothing when
// SumLoan is absent or blank. Throws the term Refusal before changing anything.
void recalcLoanInfo(Order& order, const LoanSettings& settings);

// Prices a new application made at `now` (priceApplication).
void priceNewOrder(Order& order, const LoanSettings& settings, std::time_t now);

// The instalments of the order's plan; reads nothing from the database. Throws the term Refusal for a
// month-loan term beyond the bound.
std::vector<Instalment> buildPlans(const Order& order);

}  // namespace vemo
