#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gmpxx.h>

namespace vemo {

// What order statuses and order edits do to a member's money: pure arithmetic on exact amounts.

// A member's money: the balance and the amount withdrawn so far, exact.
struct memberBal {
  mpq_class balance;
  mpq_class withdrawal;
};

// What a change to status `code` does to the member's money. `principal` is the order's principal;
// `everApproved` tells whether the order is to be marked as approved once.
struct StatusMoney {
  memberBal after;
  bool everApproved = false;
};
StatusMoney statusMoneyEffect(std::string_view code, const memberBal& before, const mpq_class& principal);

// The member's money after an amount edit, by the order's status: set, not adjusted.
memberBal amountEditMoney(const std::optional<std::string>& status, const mpq_class& principal);

// The order's principal for money moves: the stored text read exactly, 0 when absent or blank.
mpq_class orderPrincipal(const std::optional<std::string>& sumLoan);

}  // namespace vemo
