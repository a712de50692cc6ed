/*
 * Runs a table of texts through the PIN check, which accepts exactly six ASCII digits and refuses
 * signs, spaces, line ends and full-width digits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/system.hpp"

namespace vemo {
namespace {

TEST(SettingsTest, SixDigitPin) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The last text is six bytes long too, so its NUL byte must be refused as a character, not by
  // length.
  const std::vector<Case> cases = {
      {"802417", true},        {"000000", true},
      {"12345", false},        {"1234567", false},
      {"12a456", false},       {"", false},
      {" 12345", false},       {"123456\n", false},
      {"+12345", false},       {"-12345", false},
      {"１２３４５６", false},  // full-width digits are not ASCII
      {"12 456", false},       {std::string("12345") + '\0', false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSixDigitPin(c.text), c.ok) << '"' << c.text << '"';
}

}  // namespace
}  // namespace vemo
