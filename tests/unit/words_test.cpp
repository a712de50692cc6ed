/*
 * Checks that the next id is one more than the largest code that reads as a signed 64-bit integer.
 */
#include "settings/words.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vemo {
namespace {

TEST(NextTipsId, LargestSignedIntegerPlusOne) {
  struct Case {
    std::vector<std::string> codes;
    std::optional<std::string> next;
  };
  // Other texts are skipped, as are numbers too large to fit. Counting starts from 0, so negative
  // codes alone give "1"; the largest possible value has no successor.
  const std::vector<Case> cases = {
      {{}, "1"},
      {{"1", "2", "7"}, "8"},
      {{"abc", "", " 3", "3 ", "1.5", "0x10"}, "1"},
      {{"-5", "-1"}, "1"},
      {{"+4", "+-9", "007"}, "8"},
      {{"99999999999999999999", "12"}, "13"},
      {{"9223372036854775806"}, "9223372036854775807"},
      {{"9223372036854775807"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nextTipsId(c.codes), c.next) << ::testing::PrintToString(c.codes);
}

}  // namespace
}  // namespace vemo
