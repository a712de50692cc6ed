/*
 * Turns a loan configuration row into a JSON object with lId as its single field.
 */
#include "loan.hpp"

namespace vemo {

void writeJson(JsonWriter& w, const ConfigLoanRow& c) {
  w.beginObject().field("lId", c.lId).endObject();
}

std::optional<ConfigLoanRow> scanLoan(const Rows&) {
  return std::nullopt;
}

std::optional<ConfigLoanRow> queryConfigLoan() {
  return std::nullopt;
}

void registerLoanRoutes(Mux&) {}

}  // namespace vemo
