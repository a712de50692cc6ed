/*
 * Supplies the order functions that other code links against: JSON encoding, loading, saving, fee
 * and plan calculations. The encoders write real output, while the loaders throw DbError and the
 * calculations return fixed results whatever their input.
 */
#include "order_write.hpp"

namespace vemo {

// Only orderId reaches the output, so a client sees no other field of the row.
void writeJson(JsonWriter& w, const OrderInfoRow& o) {
  w.beginObject().field("orderId", o.orderId).endObject();
}

void writeJson(JsonWriter& w, const OrderContractRow& c) {
  w.beginObject().field("orderId", c.orderId).endObject();
}

JsonBody orderFieldsBody(std::string_view bodyText) {
  return JsonBody(bodyText, {"wallet"});
}

orderFields orderFieldsFrom(const JsonBody&) {
  return {};
}

OrderInfoRow orderInfoFromRow(const Row&, bool) {
  throw DbError("not implemented");
}

// Throws for every id, so callers never receive an empty row standing for a missing order.
OrderRow loadOrder(const std::string&) {
  throw DbError("not implemented");
}

OrderRow loadOrder(Connection&, const std::string&) {
  throw DbError("not implemented");
}

void saveOrder(const OrderRow&) {}
void saveOrder(Connection&, const OrderRow&) {}
void applyOrderFields(const orderFields&) {}

FeeRate loanFeeRateRaw(const std::string&) {
  return {};
}

DayLoanFee findDayLoanFee(const mpq_class&) {
  return {};
}

int64_t loanMonths(const std::optional<std::string>&) {
  return 1;
}

void checkLoanTerm(const OrderRow&) {}

std::time_t plusDays(std::time_t base, int64_t) {
  return base;
}

std::string dayOfMonthText(std::time_t) {
  return "1";
}

// Both members of the result are the principal itself; the rate and the number of months do not
// enter into it.
MonthLoanMoney monthLoanMoney(const mpq_class& principal, const mpq_class&, int64_t) {
  return {principal, principal};
}

mpq_class dayLoanFee(const mpq_class&, int64_t) {
  return 0;
}

void recalcLoanInfo(OrderRow&) {}

std::vector<planItem> buildPlans(const OrderRow&) {
  return {};
}

void rebuildPlan(const OrderRow&) {}

// The result is empty for every key, so callers must handle nullopt before dereferencing.
std::optional<wordsRow> findWords(const std::string&) {
  return std::nullopt;
}

void registerOrderWriteRoutes(Mux&) {}

}  // namespace vemo
