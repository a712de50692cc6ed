#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gmpxx.h>

#include "frame/router.hpp"
#include "orders/record.hpp"
#include "orders/status.hpp"

namespace vemo {

// The member's money after an amount edit, by the order's status: set, not adjusted.
memberBal amountEditMoney(const std::optional<std::string>& status, const mpq_class& principal);

// The stored principal of an amount edit: the trimmed text as a whole decimal number within the 64-bit
// range, 0 when absent or empty; nothing for any other text (decimals included).
std::optional<int64_t> wholePrincipal(const std::optional<std::string>& sumLoan);

// Every occurrence of `from` in `text` replaced by `to`; `from` must not be empty.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

// The request of the term edit.
struct TermEdit {
  std::optional<std::string> loanDeadline;
  std::optional<int64_t> deadlineType;
  std::optional<std::string> loanDeadlineDay;
};
// Applies the term edit to the order in memory (the recalculation follows). A given term without usable
// digits is refused (Refusal) before anything changes.
void applyTermEdit(OrderRow& order, const TermEdit& edit);

// The request of the principal and term edit.
struct LoanInfoEdit {
  std::optional<std::string> sumLoan;
  std::optional<std::string> loanDeadline;
  std::optional<int64_t> deadlineType;
};
// Applies the principal and the term to the order in memory. A principal that is no storable amount or
// a term without usable digits is refused (Refusal) before anything changes.
void applyLoanInfoEdit(OrderRow& order, const LoanInfoEdit& edit);

// A principal an edit may store: a readable amount the money columns can hold.
bool validPrincipal(std::string_view text);

}  // namespace vemo
