/*
 * Converts an order between database rows, selective column lists, JSON and the term record that
 * the loan pricing works on. The generic code walks kOrderTable, or an OrderView over it, and lets
 * std::visit pick the accessor from the type of the column's member pointer, so a select list and
 * its reader agree only when both get the same view. Listing rows add member columns that are read
 * by position after the order's own. The pricing functions fill a LoanTerms copy and take the
 * results back after the loan code returns, so an exception leaves the order as it was.
 */
#include "orders/model.hpp"

#include <charconv>
#include <stdexcept>

#include "frame/response.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

namespace {

// Must match the member columns that orderInfoSelect appends: BALANCE and WITHDRAWAL here, the
// four login columns below. orderInfoFromRow adds them to the view's size to check the row.
constexpr size_t kMemberMoneyColumns = 2;
constexpr size_t kMemberLoginColumns = 4;

// Merges several lambdas into one visitor, so that std::visit picks the call operator by the type
// of the member pointer.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A date-time read as a local time and kept as its canonical text; nothing when it is not one.
std::optional<std::string> asLocalTime(const std::optional<std::string>& text, bool lenient) {
  if (!text) return std::nullopt;
  auto t = parseTimestamp(*text);
  if (t) return timestamp(*t);
  // An absent field is skipped by presentColumns, so saving a leniently read order leaves the
  // unreadable date-time in the database untouched.
  if (lenient) return std::nullopt;
  throw DbError("cannot read date-time from \"" + *text + "\"");
}

// Record and Lenient put date-times through asLocalTime. Money comes back as the stored digits in
// every mode; the result of the dec2 call is dropped.
std::optional<std::string> readText(const Row& r, size_t i, ColumnKind kind, RowRead how) {
  if (kind == ColumnKind::Time) {
    if (how == RowRead::Display) return r.time(i);
    return asLocalTime(r.time(i), how == RowRead::Lenient);
  }
  // A listing shows the amount as a number: one that is none fails the read there.
  if (kind == ColumnKind::Money && how == RowRead::Display) r.dec2(i);
  return r.str(i);
}

// The amount as the listings show it: the nearest double, as the database's number columns give it.
std::optional<Dec2> displayMoney(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // from_chars stops at the first character it cannot use, so the end pointer is tested too:
  // "12.5x" gives 12.5 without an error code and is refused by the second test.
  if (ec != std::errc() || p != text->data() + text->size()) {
    throw DbError("cannot read number from \"" + *text + "\"");
  }
  return Dec2{v};
}

// Returns a reference into the constant table, so the pointers that views keep stay valid for the
// whole run.
const OrderColumn& columnByKey(std::string_view key) {
  for (const auto& c : kOrderTable) {
    if (c.key == key) return c;
  }
  throw std::logic_error("no order column with key " + std::string(key));
}

// Being noreturn lets buildPlans end in its catch block without a return value.
[[noreturn]] void refuseTerm() {
  throw Refusal{kTermOutOfRangeCode, std::string(kTermOutOfRange)};
}

// Unlike asLocalTime, this turns an unreadable text into nothing, so the loan code sees a bad date
// as a missing one.
std::optional<std::time_t> localTime(const std::optional<std::string>& text) {
  return text ? parseTimestamp(*text) : std::nullopt;
}

}  // namespace

// ---- views --------------------------------------------------------------------------------------------

OrderView::OrderView(std::initializer_list<std::string_view> keys) {
  columns_.reserve(keys.size());
  for (auto key : keys) columns_.push_back(&columnByKey(key));
}

// Built once on first use and then shared by reference; the language makes that initialization
// thread-safe.
const OrderView& OrderView::all() {
  static const OrderView view = [] {
    OrderView v;
    for (const auto& c : kOrderTable) v.columns_.push_back(&c);
    return v;
  }();
  return view;
}

// With the join, PHONE becomes "COALESCE(m.ID, o.PHONE) as PHONE" and STATUS becomes "o.STATUS".
// The alias keeps the order's column name on the result.
std::string selectList(const OrderView& view, bool memberJoin) {
  std::string out;
  for (const OrderColumn* c : view.columns()) {
    if (!out.empty()) out += ", ";
    if (!memberJoin) {
      out += c->name;
    } else if (c->memberColumn.empty()) {
      out += "o.";
      out += c->name;
    } else {
      out += "COALESCE(m.";
      out += c->memberColumn;
      out += ", o.";
      out += c->name;
      out += ") as ";
      out += c->name;
    }
  }
  return out;
}

Order readOrder(const Row& r, const OrderView& view, RowRead how, size_t first) {
  // Catches a short row, not a different column order. Extra columns are allowed, because
  // orderInfoFromRow reads its member columns from behind the view.
  if (r.size() < first + view.size()) throw DbError("too few order columns");
  Order o;
  size_t i = first;
  for (const OrderColumn* c : view.columns()) {
    std::visit(Overloaded{[&](std::string Order::*f) { o.*f = r.required(i); },
                          [&](std::optional<std::string> Order::*f) { o.*f = readText(r, i, c->kind, how); },
                          [&](std::optional<int64_t> Order::*f) { o.*f = r.i64(i); }},
               c->field);
    ++i;
  }
  return o;
}

SelectiveColumns presentColumns(const Order& o, bool withId) {
  SelectiveColumns cols;
  for (const auto& c : kOrderTable) {
    // The plain string overload matches only ORDER_ID. The generic lambda would take that pointer
    // too, but overload resolution prefers the non-template one.
    std::visit(Overloaded{[&](std::string Order::*f) {
                            if (withId) cols.addValue(c.name, o.*f);
                          },
                          [&](const auto& f) { cols.add(c.name, o.*f); }},
               c.field);
  }
  return cols;
}

void writeFields(JsonWriter& w, const Order& o, const OrderView& view) {
  for (const OrderColumn* c : view.columns()) {
    // Money is a text member, so the general visit below would write it as a JSON string. The
    // std::get needs every Money column of the table to point at an optional string.
    if (c->kind == ColumnKind::Money) {
      w.field(c->key, displayMoney(o.*std::get<std::optional<std::string> Order::*>(c->field)));
      continue;
    }
    std::visit([&](const auto& f) { w.field(c->key, o.*f); }, c->field);
  }
}

JsonBody orderEditBody(std::string_view bodyText) {
  return JsonBody(bodyText, {"wallet"});
}

Order orderFromEdit(const JsonBody& b) {
  Order o;
  for (const auto& c : kOrderTable) {
    // Skipped date-times stay absent, so a save from this order leaves their columns alone.
    if (c.kind == ColumnKind::Time) continue;
    std::visit(Overloaded{[&](std::string Order::*f) { o.*f = b.str(c.key).value_or(""); },
                          [&](std::optional<std::string> Order::*f) {
                            // The amount as the digits the client sent; the handlers turn it into the
                            // column's exact text.
                            o.*f = c.kind == ColumnKind::Money ? b.numberText(c.key) : b.str(c.key);
                          },
                          [&](std::optional<int64_t> Order::*f) { o.*f = b.i64(c.key); }},
               c.field);
  }
  return o;
}

// ---- listing rows -------------------------------------------------------------------------------------

std::string orderInfoSelect(bool withLogin) {
  std::string sql = "SELECT " + selectList(OrderView::all(), true) + ", m.BALANCE, m.WITHDRAWAL";
  if (withLogin) sql += ", m.DEVICE_TYPE, m.LAST_LOGIN_IP, m.LAST_LOGIN_COUNTRY, m.LAST_LOGIN_CITY";
  return sql;
}

OrderInfo orderInfoFromRow(const Row& r, bool withLogin) {
  const size_t n = OrderView::all().size();
  // With 30 order columns this is 32, or 36 with the login: the balance is at index 30, the
  // withdrawal at 31 and the login fields at 32 to 35.
  const size_t expected = n + kMemberMoneyColumns + (withLogin ? kMemberLoginColumns : 0);
  if (r.size() != expected) {
    throw DbError("unexpected number of order listing columns: " + std::to_string(r.size()));
  }
  OrderInfo o;
  o.order = readOrder(r, OrderView::all(), RowRead::Display);
  o.balance = r.dec2(n);
  o.withdrawal = r.dec2(n + 1);
  if (withLogin) {
    o.deviceType = r.str(n + 2);
    o.lastLoginIp = r.str(n + 3);
    o.lastLoginCountry = r.str(n + 4);
    o.lastLoginCity = r.str(n + 5);
  }
  return o;
}

void writeJson(JsonWriter& w, const OrderInfo& o) {
  w.beginObject();
  writeFields(w, o.order, OrderView::all());
  w.field("balance", o.balance)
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

// ---- loan terms ---------------------------------------------------------------------------------------

LoanTerms loanTermsOf(const Order& o) {
  return LoanTerms{.sumLoan = o.SumLoan,
                   .deadlineType = o.DeadlineType,
                   .loanDeadline = o.LoanDeadline,
                   .loanDeadlineDay = o.LoanDeadlineDay,
                   .createDate = localTime(o.CreateDate),
                   .loanRate = o.LoanRate,
                   .repaymentAmount = o.RepaymentAmount,
                   .monthlyPayments = o.MonthlyPayments,
                   .monthPayDay = o.MonthPayDay,
                   .repaymentDate = localTime(o.RepaymentDate)};
}

namespace {

// Takes back only what pricing may change; SumLoan, the kind, the day count and the creation date
// keep the order's own values.
void takePricing(Order& o, const LoanTerms& t) {
  o.LoanDeadline = t.loanDeadline;
  o.LoanRate = t.loanRate;
  o.RepaymentAmount = t.repaymentAmount;
  o.MonthlyPayments = t.monthlyPayments;
  o.MonthPayDay = t.monthPayDay;
  o.RepaymentDate = timestamp(t.repaymentDate);
}

}  // namespace

void checkLoanTerm(const Order& order) {
  try {
    // The argument is a LoanTerms, so this calls the loan code's overload and does not recurse.
    checkLoanTerm(loanTermsOf(order));
  } catch (const LoanTermOutOfRange&) {
    refuseTerm();
  }
}

void recalcLoanInfo(Order& order, const LoanSettings& settings) {
  LoanTerms terms = loanTermsOf(order);
  try {
    // A false result skips the copy back, so the order's date-times are not rewritten from their
    // parsed form either.
    if (!priceLoan(terms, settings, nowSeconds())) return;
  } catch (const LoanTermOutOfRange&) {
    refuseTerm();
  }
  takePricing(order, terms);
}

void priceNewOrder(Order& order, const LoanSettings& settings, std::time_t now) {
  LoanTerms terms = loanTermsOf(order);
  priceApplication(terms, settings, now);
  takePricing(order, terms);
}

std::vector<Instalment> buildPlans(const Order& order) {
  try {
    // Works on a copy of the loan fields, so the order itself is not changed.
    return buildPlan(loanTermsOf(order), nowSeconds());
  } catch (const LoanTermOutOfRange&) {
    refuseTerm();
  }
}

}  // namespace vemo
