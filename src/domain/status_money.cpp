/*
 * Works out a member's balance and withdrawn amount after an order changes, returning new values
 * and leaving the saving to the caller.
 */
#include "domain/status_money.hpp"

#include "platform/money.hpp"

namespace vemo {

StatusMoney statusMoneyEffect(std::string_view code, const memberBal& before, const mpq_class& principal) {
  const mpq_class& b = before.balance;
  const mpq_class& w = before.withdrawal;
  StatusMoney m;
  if (code == "1" || code == "3") {
    m.after = {0, 0};
  } else if (code == "2") {
    // A negative withdrawn amount is dropped, not added back.
    m.after = {w > 0 ? mpq_class(b + w + principal) : mpq_class(b + principal), 0};
    m.everApproved = true;
  } else if (code == "6") {
    // The principal replaces the earlier withdrawn amount, and the balance stops at zero: balance
    // 300 with principal 500 gives 0 and 500.
    mpq_class left = b - principal;
    m.after = {left < 0 ? mpq_class(0) : left, principal};
  } else if (w > 0) {
    // Other codes return a withdrawn amount to the balance: 100 and 50 become 150 and 0.
    m.after = {b + w, 0};
  } else {
    m.after = before;
  }
  return m;
}

memberBal amountEditMoney(const std::optional<std::string>& status, const mpq_class& principal) {
  if (status == "1" || status == "4") return {0, 0};
  if (status == "2" || status == "3" || status == "5") return {principal, 0};
  return {0, principal};
}

mpq_class orderPrincipal(const std::optional<std::string>& sumLoan) {
  return sumLoan ? parseDec(*sumLoan) : mpq_class(0);
}

}  // namespace vemo
