#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orders/model.hpp"

namespace vemo {

// The request of the term edit.
struct TermEdit {
  std::optional<std::string> loanDeadline;
  std::optional<int64_t> deadlineType;
  std::optional<std::string> loanDeadlineDay;
};
// Applies the term edit to the order in memory (the recalculation follows). A given term without usable
// digits is refused (Refusal) before anything changes.
void applyTermEdit(Order& order, const TermEdit& edit);

// The request of the principal and term edit.
struct LoanInfoEdit {
  std::optional<std::string> sumLoan;
  std::optional<std::string> loanDeadline;
  std::optional<int64_t> deadlineType;
};
// Applies the principal and the term to the order in memory. A principal that is no storable amount or
// a term without usable digits is refused (Refusal) before anything changes.
void applyLoanInfoEdit(Order& order, const LoanInfoEdit& edit);

}  // namespace vemo
