/*
 * Checks normalizeName, which brings names to a common form so that they can be compared despite
 * differences in case, blanks or punctuation. Only ASCII is folded or removed, and invalid UTF-8
 * is replaced.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json.hpp"
#include "profile/profile.hpp"

namespace vemo {
namespace {

struct NameCase {
  std::string input;
  std::string normalized;
};

class NormalizeName : public testing::TestWithParam<NameCase> {};

TEST_P(NormalizeName, GivesTheComparisonForm) {
  EXPECT_EQ(normalizeName(GetParam().input), GetParam().normalized);
}

// Some literals are split because a hex escape takes in every hex digit that follows: "\xffb"
// would be one escape. In "\xE5\xBC" "A" a three-byte character is cut short; both bytes are
// replaced singly and the A is still read as a letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeName,
    testing::Values(NameCase{"", ""}, NameCase{"John Smith", "johnsmith"},
                    NameCase{"JOHN SMITH", "johnsmith"}, NameCase{"john-smith", "johnsmith"},
                    NameCase{" \tJohn\r\nSmith ", "johnsmith"},
                    NameCase{"!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", ""}, NameCase{"A1b2", "a1b2"},
                    // Vertical tab, form feed and DEL are neither blanks nor punctuation here.
                    NameCase{"a\vb\fc\x7f", "a\vb\fc\x7f"},
                    // Non-ASCII characters stay as they are: capitals, full-width space, middle dot.
                    NameCase{"ÄB", "Äb"}, NameCase{"张 三", "张三"}, NameCase{"张\u3000三", "张\u3000三"},
                    NameCase{"Jean·Luc", "jean·luc"}, NameCase{"ＡＢ", "ＡＢ"},
                    // Every invalid byte reads as one replacement character.
                    NameCase{"a\xff"
                             "b",
                             "a\xEF\xBF\xBD"
                             "b"},
                    NameCase{"\xE5\xBC"
                             "A",
                             "\xEF\xBF\xBD\xEF\xBF\xBD"
                             "a"},
                    NameCase{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}));

TEST(NormalizeName, NamesDifferingOnlyInCaseAndPunctuationMatch) {
  EXPECT_EQ(normalizeName("Li Wei"), normalizeName("li-wei"));
  EXPECT_EQ(normalizeName("Li Wei"), normalizeName("LI.WEI"));
  // U+3000 is not removed, so it keeps the names apart.
  EXPECT_NE(normalizeName("Li Wei"), normalizeName("Li\u3000Wei"));
  EXPECT_NE(normalizeName("Li Wei"), normalizeName("Li Wen"));
}

}  // namespace
}  // namespace vemo
