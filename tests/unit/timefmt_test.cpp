/*
 * Checks which texts count as a plain date or a date with time, covering the layout, the calendar
 * and the range of years from 1000 to 9999.
 */
#include "platform/timefmt.hpp"

#include <string_view>
#include <utility>

#include <gtest/gtest.h>

using namespace vemo;

TEST(PlainDateTime, OnlyValidDatesAndTimesInTheTwoPlainForms) {
  // Leap years follow the Gregorian rule: 2000 divides by 400 and has a February 29, while 1900
  // divides by 100 but not by 400 and has none.
  const std::pair<std::string_view, bool> cases[] = {
      {"2024-03-04", true},
      {"2024-03-04 10:20:30", true},
      {"2024-02-29", true},
      {"2000-02-29 23:59:59", true},
      {"1000-01-01", true},
      {"9999-12-31 23:59:59", true},
      {"2023-02-29", false},
      {"1900-02-29", false},
      {"2024-04-31", false},
      {"2024-13-01", false},
      {"2024-00-10", false},
      {"2024-01-00", false},
      {"0999-12-31", false},
      {"2024-03-04 24:00:00", false},
      {"2024-03-04 10:60:00", false},
      {"2024-03-04 10:00:60", false},
      {"2024-3-4", false},
      {"2024-03-04T10:20:30", false},
      {"2024-03-04 10:20", false},
      {"2024-03-04 10:20:30.5", false},
      {" 2024-03-04", false},
      {"2024/03/04", false},
      {"", false},
      {"abcd-ef-gh", false},
  };
  for (const auto& [text, plain] : cases) EXPECT_EQ(isPlainDateTime(text), plain) << text;
}
