/*
 * Checks three readers of principal text that accept different sets. wholePrincipal takes a
 * decimal integer and counts blank text as 0, validPrincipal also takes decimals, exponents and
 * fractions, and applicationPrincipal further demands a positive amount and hands back its trimmed
 * text.
 */
#include "domain/order_input.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/money.hpp"

namespace vemo {
namespace {

TEST(WholePrincipal, WholeDecimalNumbersOnly) {
  EXPECT_EQ(wholePrincipal(std::nullopt), 0);
  EXPECT_EQ(wholePrincipal(std::string("")), 0);
  EXPECT_EQ(wholePrincipal(std::string(" \t")), 0);
  EXPECT_EQ(wholePrincipal(std::string(" 5000 ")), 5000);
  EXPECT_EQ(wholePrincipal(std::string("-20")), -20);
  EXPECT_EQ(wholePrincipal(std::string("+20")), 20);
  EXPECT_EQ(wholePrincipal(std::string("9223372036854775807")), INT64_MAX);
  // INT64_MAX is accepted above, and one more than it must be refused here instead of wrapping or
  // being clamped.
  for (const char* bad :
       {"5000.00", "5000.50", "1e3", "abc", "9223372036854775808", "12 34", "0x10", "--1"}) {
    EXPECT_FALSE(wholePrincipal(std::string(bad))) << bad;
  }
}

TEST(ValidPrincipal, ReadableAmountsTheColumnsHold) {
  for (const char* good : {"5000", " 5000.50 ", "-20", "1e3", "3/4", "999999999999999999.99"}) {
    EXPECT_TRUE(validPrincipal(good)) << good;
  }
  // 1e18 needs nineteen integer digits, one more than the largest good value above. "1/0" must be
  // refused before the fraction is worked out.
  for (const char* bad : {"", "  ", "abc", "NaN", "inf", "1e309", "1e18", "5000,00", "1/0"}) {
    EXPECT_FALSE(validPrincipal(bad)) << bad;
  }
}

// The trimmed text of an amount above zero that the columns hold exactly; nothing for any other.
TEST(ApplicationPrincipal, PositiveAmountsBelowTenToTheThirteenWithTenDecimals) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The text is trimmed but not normalised: "1e3" stays "1e3" and "5000.50" keeps its last zero.
  const std::vector<Case> cases = {
      {"5000", "5000"},
      {" 5000.50 ", "5000.50"},
      {"1e3", "1e3"},
      {"3/4", "3/4"},
      {"9999999999999.99", "9999999999999.99"},
      {"9999999999999", "9999999999999"},
      {"10000000000000", std::nullopt},
      {"0.0000000001", "0.0000000001"},
      {"0.00000000001", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {std::string(65, '1'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(applicationPrincipal(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vemo
