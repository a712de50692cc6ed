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

// The band look-up shared with the loan computation: MIN_AMOUNT <= amount <= MAX_AMOUNT, bound as the
// amount's floor and ceiling in cents (`centsFloor`, `centsCeil`) and compared as decimals. Where bands
// stored earlier overlap, the one with the smallest lower bound (then the oldest) is taken, always the
// same one.
inline constexpr std::string_view kSelectDayLoanFeeByAmount =
    "SELECT FEE_7DAY, FEE_14DAY FROM CONFIG_DAY_LOAN WHERE MIN_AMOUNT<=CAST(? AS DECIMAL(22,2)) AND "
    "MAX_AMOUNT>=CAST(? AS DECIMAL(22,2)) ORDER BY MIN_AMOUNT ASC, ID ASC LIMIT 1";

// False for amounts no band can hold (at or beyond 10^18 in magnitude, where the cents no longer fit the
// look-up's parameters).
bool bandAmountComparable(const mpq_class& amount);

}  // namespace vemo
