#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/router.hpp"
#include "platform/json.hpp"
#include "platform/money.hpp"
#include "platform/sql.hpp"

namespace vemo {

// One day-loan fee band; also the body of band add and update. A NULL column reads as 0.
struct DayLoanRow {
  int64_t id = 0;
  Dec2 minAmount;
  Dec2 maxAmount;
  Dec2 fee7day;
  Dec2 fee14day;
};

void writeJson(JsonWriter& w, const DayLoanRow& d);

// Rows of a select of ID, MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY. Throws DbError on a bad row.
std::vector<DayLoanRow> scanDayLoans(const Rows& rows);

// Every band in ascending MIN_AMOUNT order. Throws DbError.
std::vector<DayLoanRow> queryAllDayLoan();

// The band look-up shared with the loan computation: MIN_AMOUNT <= amount <= MAX_AMOUNT, the first row
// the database returns.
inline constexpr std::string_view kSelectDayLoanFeeByAmount =
    "SELECT FEE_7DAY, FEE_14DAY FROM CONFIG_DAY_LOAN WHERE MIN_AMOUNT<=? AND MAX_AMOUNT>=? LIMIT 1";

}  // namespace vemo
