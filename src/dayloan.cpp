/*
 * Gives empty answers for day loans: no statement runs, given rows are ignored and no route is
 * added.
 */
#include "dayloan.hpp"

namespace vemo {

void writeJson(JsonWriter& w, const DayLoanRow& d) {
  w.beginObject().field("id", d.id).endObject();
}

std::vector<DayLoanRow> scanDayLoans(const Rows&) {
  return {};
}

std::vector<DayLoanRow> queryAllDayLoan() {
  return {};
}

void registerDayLoanRoutes(Mux&) {}

}  // namespace vemo
