#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frame/router.hpp"
#include "platform/json.hpp"
#include "platform/sql.hpp"

namespace vemo {

// The loan product row (L_ID '1'); also the body of its update.
struct ConfigLoanRow {
  std::string lId;
  std::optional<int64_t> minAmount;
  std::optional<int64_t> maxAmount;
  std::optional<std::string> rate;
  std::optional<std::string> feeRates;
  std::optional<std::string> repaymentDay;
  std::optional<std::string> allowMonth;
  std::optional<std::string> defMonth;
  std::optional<int64_t> defAmount;
};

void writeJson(JsonWriter& w, const ConfigLoanRow& c);

// The first row of a select of the nine CONFIG_LOAN columns in table order; none without rows.
std::optional<ConfigLoanRow> scanLoan(const Rows& rows);

// The product row; none when it is missing. Throws DbError on a read error.
std::optional<ConfigLoanRow> queryConfigLoan();

}  // namespace vemo
