#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemo {

// Checks of the amounts an order request carries; pure.

// A principal an application may store: any amount the exact reader takes (blanks around it, "1e3",
// "3/4" included), above zero and fitting the columns: its text within SUM_LOAN, its value below 10^13
// and with at most ten decimals, so the amounts computed from it stay exact in the listings. The
// trimmed text, which is what the order stores; nothing for any other text.
std::optional<std::string> applicationPrincipal(std::string_view text);

// A principal a back-office edit may store: a readable amount the money columns can hold.
bool validPrincipal(std::string_view text);

// The stored principal of an amount edit: the trimmed text as a whole decimal number within the 64-bit
// range, 0 when absent or empty; nothing for any other text (decimals included).
std::optional<int64_t> wholePrincipal(const std::optional<std::string>& sumLoan);

}  // namespace vemo
