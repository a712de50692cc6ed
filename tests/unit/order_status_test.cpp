/*
 * Tests two helpers for order status work: a size check for amounts bound for a money column, and
 * the conversion of a JSON value to status text.
 */
#include "orders/status.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/money.hpp"

namespace vemo {
namespace {

TEST(FitsMoneyColumn, EighteenIntegerDigitsAfterRounding) {
  EXPECT_TRUE(fitsMoneyColumn(parseDec("999999999999999999.99")));
  EXPECT_TRUE(fitsMoneyColumn(parseDec("-999999999999999999.99")));
  EXPECT_TRUE(fitsMoneyColumn(parseDec("999999999999999999.994")));
  // Rounding to two decimals carries this up to 1e18, which needs a nineteenth digit; .994 rounds
  // down and fits.
  EXPECT_FALSE(fitsMoneyColumn(parseDec("999999999999999999.995")));
  EXPECT_FALSE(fitsMoneyColumn(parseDec("1e18")));
  EXPECT_FALSE(fitsMoneyColumn(parseDec("-1e309")));
}

TEST(BatchStatusCode, StringsNumbersAndOtherValues) {
  struct Case {
    const char* json;
    std::string want;
  };
  // Numbers are cut toward zero, so -0.5 gives "0" without a sign. Strings keep their spaces.
  const std::vector<Case> cases = {
      {R"("2")", "2"},
      {R"(" 2 ")", " 2 "},
      {R"("")", ""},
      {"2", "2"},
      {"2.9", "2"},
      {"-1", "-1"},
      {"-1.9", "-1"},
      {"-0.5", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"1e20", "100000000000000000000"},
      {"true", "true"},
      {"false", "false"},
      {R"({"a": 1})", R"({"a":1})"},
      {"[1, 2]", "[1,2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batchStatusCode(ordered_json::parse(c.json)), c.want) << c.json;
  }
}

}  // namespace
}  // namespace vemo
