/*
 * Checks how an order's status code moves a member's money between a balance and a withdrawn
 * amount, with exact rational numbers. One test applies single codes to given starting amounts;
 * another feeds each result into the next step, so effects build up. The rest cover reading the
 * principal from stored text and the rule for an edited amount, which takes no earlier balance
 * into account.
 */
#include "domain/status_money.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/money.hpp"

namespace vemo {
namespace {

struct MoneyCase {
  std::string code;
  const char* balance;
  const char* withdrawal;
  const char* principal;
  const char* wantBalance;
  const char* wantWithdrawal;
  // True just for the exact code "2", even when the principal is 0 and no money moves.
  bool wantApproved;
};

TEST(StatusMoneyEffect, FollowsTheTableRowByRow) {
  // In the row with 7000 and 10 under status 6, 7000 - 5000 leaves a balance of 2000, and the
  // withdrawn 10 is replaced by 5000, not added to it.
  const std::vector<MoneyCase> cases = {
      // status 1 and 3 clear both columns
      {"1", "100", "50", "5000", "0", "0", false},
      {"3", "100", "-50", "5000", "0", "0", false},
      // status 2 credits the principal, folds a positive withdrawn amount back and drops a negative one
      {"2", "100", "50", "5000", "5150", "0", true},
      {"2", "100", "-20", "5000", "5100", "0", true},
      {"2", "0", "0", "5000", "5000", "0", true},
      {"2", "0", "0", "0", "0", "0", true},
      // status 6 books the principal as withdrawn; the balance never goes below zero
      {"6", "3000", "0", "5000", "0", "5000", false},
      {"6", "7000", "10", "5000", "2000", "5000", false},
      {"6", "5000", "0", "0", "5000", "0", false},
      // any other code returns a positive withdrawn amount and keeps a negative one
      {"4", "0", "5000", "5000", "5000", "0", false},
      {"7", "12.5", "0", "5000", "12.5", "0", false},
      {"14", "10", "-3", "5000", "10", "-3", false},
      {"abc", "10", "1", "5000", "11", "0", false},
      // codes are compared as exact texts
      {"02", "10", "0", "5000", "10", "0", false},
      {" 2", "10", "5", "5000", "15", "0", false},
      {"2 ", "10", "5", "5000", "15", "0", false},
      {"6.0", "10", "0", "5000", "10", "0", false},
  };
  for (const auto& c : cases) {
    StatusMoney m =
        statusMoneyEffect(c.code, {parseDec(c.balance), parseDec(c.withdrawal)}, parseDec(c.principal));
    EXPECT_EQ(m.after.balance, parseDec(c.wantBalance)) << "code [" << c.code << "]";
    EXPECT_EQ(m.after.withdrawal, parseDec(c.wantWithdrawal)) << "code [" << c.code << "]";
    EXPECT_EQ(m.everApproved, c.wantApproved) << "code [" << c.code << "]";
  }
}

TEST(StatusMoneyEffect, WorkedExampleStepByStep) {
  // Principal 5000; the withdrawal between the steps moves the balance to the withdrawn amount.
  memberBal bal{0, 0};
  const mpq_class p = 5000;
  auto step = [&](const char* code) { bal = statusMoneyEffect(code, bal, p).after; };
  step("2");
  EXPECT_EQ(bal.balance, 5000);
  EXPECT_EQ(bal.withdrawal, 0);
  // The braced value is complete before it is assigned, so the sum still reads the old balance:
  // 5000 + 0.
  bal = {0, bal.balance + bal.withdrawal};
  EXPECT_EQ(bal.withdrawal, 5000);
  step("4");
  EXPECT_EQ(bal.balance, 5000);
  EXPECT_EQ(bal.withdrawal, 0);
  step("6");
  EXPECT_EQ(bal.balance, 0);
  EXPECT_EQ(bal.withdrawal, 5000);
  step("5");
  EXPECT_EQ(bal.balance, 5000);
  EXPECT_EQ(bal.withdrawal, 0);
  // Nothing remembers the first approval: a second one credits the principal again, 5000 + 5000 =
  // 10000.
  step("2");
  EXPECT_EQ(bal.balance, 10000);
  EXPECT_EQ(bal.withdrawal, 0);
  step("3");
  EXPECT_EQ(bal.balance, 0);
  EXPECT_EQ(bal.withdrawal, 0);
}

TEST(OrderPrincipal, ReadsTheStoredTextExactly) {
  EXPECT_EQ(orderPrincipal(std::nullopt), 0);
  EXPECT_EQ(orderPrincipal(std::string("")), 0);
  EXPECT_EQ(orderPrincipal(std::string("   ")), 0);
  EXPECT_EQ(orderPrincipal(std::string("abc")), 0);
  // 5000.50 is exactly 10001/2. The fraction is given in lowest terms because GMP compares
  // rationals correctly only in that form.
  EXPECT_EQ(orderPrincipal(std::string(" 5000.50 ")), mpq_class(10001, 2));
}

TEST(AmountEditMoney, SetsTheMemberMoneyByStatus) {
  struct Case {
    std::optional<std::string> status;
    int balance;
    int withdrawal;
  };
  // Statuses 2, 3 and 5 put the amount in the balance, 1 and 4 clear both columns, and the other
  // cases, an absent or empty status included, count it as withdrawn. Status 3 therefore differs
  // from statusMoneyEffect, where it clears both.
  const std::vector<Case> cases = {
      {"1", 0, 0},    {"2", 6000, 0}, {"3", 6000, 0},  {"5", 6000, 0},          {"4", 0, 0},
      {"6", 0, 6000}, {"7", 0, 6000}, {"02", 0, 6000}, {std::nullopt, 0, 6000}, {"", 0, 6000},
  };
  for (const auto& c : cases) {
    memberBal m = amountEditMoney(c.status, 6000);
    EXPECT_EQ(m.balance, c.balance) << c.status.value_or("(absent)");
    EXPECT_EQ(m.withdrawal, c.withdrawal) << c.status.value_or("(absent)");
  }
}

}  // namespace
}  // namespace vemo
