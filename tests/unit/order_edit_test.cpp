/*
 * Checks how edits change an order's principal, term and loan kind, and how text is replaced, all
 * in memory without a database. Two base orders, a six-month loan and a 14-day loan, are copied or
 * rebuilt for each case, because the edit functions change the order they are given. Accepted
 * edits are checked field by field. Refused ones must throw Refusal and leave the checked fields
 * as they were.
 */
#include "orders/edit.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/response.hpp"
#include "platform/money.hpp"
#include "platform/text.hpp"

namespace vemo {
namespace {

TEST(ReplaceAll, EveryOccurrenceOnce) {
  EXPECT_EQ(replaceAll("card 1111, again 1111.", "1111", "2222"), "card 2222, again 2222.");
  // Matches do not overlap: two pairs become "1" each and the fifth digit stays, giving "111". The
  // output is not searched again, or it would shrink further.
  EXPECT_EQ(replaceAll("11111", "11", "1"), "111");
  // The replacement contains the search text, so searching the inserted part again would never
  // end.
  EXPECT_EQ(replaceAll("ab", "a", "aa"), "aab");
  EXPECT_EQ(replaceAll("none", "x", "y"), "none");
}

// LoanDeadlineDay stays unset, so a case can tell whether an edit filled it.
Order monthLoan() {
  Order o;
  o.OrderId = "1";
  o.DeadlineType = 1;
  o.LoanDeadline = "6";
  o.SumLoan = "5000";
  return o;
}

Order dayLoan() {
  Order o = monthLoan();
  o.DeadlineType = 2;
  o.LoanDeadline = "14";
  o.LoanDeadlineDay = 14;
  return o;
}

// One edit of term, type and day count, with the three order fields expected afterwards.
struct TermCase {
  const char* what;
  Order order;
  TermEdit edit;
  std::optional<int64_t> type;
  std::optional<std::string> term;
  std::optional<int64_t> days;
};

TEST(ApplyTermEdit, FollowsTheStepsInOrder) {
  using S = std::optional<std::string>;
  using I = std::optional<int64_t>;
  // With type 2 the day count wins over the term, and 7 is the fallback. Any other given type
  // makes a month loan, which uses the term's digits unless they are 0. Without a type, 7 or 14
  // makes a day loan; otherwise the stored kind decides. So "30" on a day loan changes only the
  // days and leaves the term text at 14.
  const std::vector<TermCase> cases = {
      {"type 2 takes the term's days", monthLoan(), {S("10"), I(2), {}}, 2, "10", 10},
      {"type 2 without a term is 7 days", monthLoan(), {{}, I(2), {}}, 2, "7", 7},
      {"type 2: the day count wins", monthLoan(), {S("10"), I(2), S(" 21 ")}, 2, "21", 21},
      {"type 2: a day count of 0 counts", monthLoan(), {S("10"), I(2), S("0")}, 2, "0", 0},
      {"type 2: a blank day count is ignored", monthLoan(), {S("10"), I(2), S("  ")}, 2, "10", 10},
      {"type 2: a day count without digits is ignored", monthLoan(), {S("10"), I(2), S("x")}, 2, "10", 10},
      {"type 1 applies the term's digits", dayLoan(), {S("12 months"), I(1), {}}, 1, "12", 14},
      {"type 1 without a term keeps the stored one", dayLoan(), {{}, I(1), {}}, 1, "14", 14},
      {"type 1 with term 0 keeps the stored one", monthLoan(), {S("0"), I(1), {}}, 1, "6", {}},
      {"another type is a month loan too", monthLoan(), {S("3"), I(5), {}}, 5, "3", {}},
      {"a bare 14 makes a day loan", monthLoan(), {S("14"), {}, {}}, 2, "14", 14},
      {"a bare 7 makes a day loan", monthLoan(), {S("7天"), {}, {}}, 2, "7", 7},
      {"a day loan takes the digits as days", dayLoan(), {S("30"), {}, {}}, 2, "14", 30},
      {"a day loan with term 0", dayLoan(), {S("0"), {}, {}}, 2, "14", 0},
      {"a month loan takes the text unchanged", monthLoan(), {S("12个月"), {}, {}}, 1, "12个月", {}},
      {"no term keeps a month loan's term", monthLoan(), {{}, {}, {}}, 1, "6", {}},
      {"a blank term keeps a day loan's days", dayLoan(), {S("  "), {}, {}}, 2, "14", 14},
  };
  for (auto c : cases) {
    applyTermEdit(c.order, c.edit);
    EXPECT_EQ(c.order.DeadlineType, c.type) << c.what;
    EXPECT_EQ(c.order.LoanDeadline, c.term) << c.what;
    EXPECT_EQ(c.order.LoanDeadlineDay, c.days) << c.what;
  }
}

TEST(ApplyTermEdit, RefusesATermWithoutUsableDigits) {
  // The long number consists of digits but does not fit in 64 bits, so it is refused like a text
  // without digits.
  for (const char* bad : {"abc", "NaN", "99999999999999999999", "-"}) {
    for (std::optional<int64_t> type :
         {std::optional<int64_t>(), std::optional<int64_t>(1), std::optional<int64_t>(2)}) {
      Order o = monthLoan();
      EXPECT_THROW(applyTermEdit(o, {std::string(bad), type, {}}), Refusal) << bad;
      // The term must be checked before the first write, or a caller that catches the refusal
      // would hold a half-edited order.
      EXPECT_EQ(o.LoanDeadline, "6");
      EXPECT_EQ(o.DeadlineType, 1);
    }
  }
}

TEST(ApplyLoanInfoEdit, PrincipalAndTerm) {
  using S = std::optional<std::string>;
  using I = std::optional<int64_t>;
  Order o = monthLoan();
  applyLoanInfoEdit(o, {S(" 8000 "), S(" 12 "), I(1)});
  EXPECT_EQ(o.SumLoan, "8000");
  EXPECT_EQ(o.LoanDeadline, "12");
  EXPECT_EQ(o.DeadlineType, 1);

  o = monthLoan();
  // A blank principal keeps the stored 5000, while the term is still applied.
  applyLoanInfoEdit(o, {S("  "), S("14天"), I(2)});
  EXPECT_EQ(o.SumLoan, "5000");
  EXPECT_EQ(o.LoanDeadline, "14");
  EXPECT_EQ(o.LoanDeadlineDay, 14);
  EXPECT_EQ(o.DeadlineType, 2);

  o = dayLoan();
  applyLoanInfoEdit(o, {{}, S("7 days"), {}});
  EXPECT_EQ(o.LoanDeadline, "7");
  EXPECT_EQ(o.LoanDeadlineDay, 7);

  o = monthLoan();
  // Type 9 is stored as 1, whereas applyTermEdit stores a type of 5 as given. The term is trimmed
  // but keeps its words.
  applyLoanInfoEdit(o, {{}, S(" 3 months "), I(9)});
  EXPECT_EQ(o.LoanDeadline, "3 months");
  EXPECT_EQ(o.DeadlineType, 1);

  // A blank term ignores the kind.
  o = monthLoan();
  applyLoanInfoEdit(o, {{}, S(" "), I(2)});
  EXPECT_EQ(o.DeadlineType, 1);
  EXPECT_EQ(o.LoanDeadline, "6");
}

TEST(ApplyLoanInfoEdit, RefusesBadPrincipalOrTermBeforeChangingAnything) {
  using S = std::optional<std::string>;
  // 1e18 is a well-formed number, yet too large to be accepted as a principal.
  for (const char* bad : {"abc", "NaN", "1e309", "12abc", "1e18"}) {
    Order o = monthLoan();
    EXPECT_THROW(applyLoanInfoEdit(o, {S(bad), S("12"), 1}), Refusal) << bad;
    EXPECT_EQ(o.SumLoan, "5000");
    EXPECT_EQ(o.LoanDeadline, "6");
  }
  Order o = monthLoan();
  // The principal is valid here and only the term is bad, so this fails if 8000 is stored before
  // the term is checked.
  EXPECT_THROW(applyLoanInfoEdit(o, {S("8000"), S("months"), 1}), Refusal);
  EXPECT_EQ(o.SumLoan, "5000");
}

}  // namespace
}  // namespace vemo
