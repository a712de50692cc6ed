/*
 * Compares three helpers with tables of literal inputs: splitting an object's text into keys and
 * raw values, matching the members of a decoded body against expected kinds, and counting the
 * characters of a UTF-8 string. Each test holds its own data, so they share no state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace vemo {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

TEST(RawObjectMembers, KeepValuesAsWritten) {
  struct Case {
    std::string text;
    std::optional<Members> members;
  };
  const std::vector<Case> cases = {
      {R"({"3":0.30,"6":"0.6"})", Members{{"3", "0.30"}, {"6", "\"0.6\""}}},
      {" { \"a\" : 1e2 , \"b\":\t-0 } ", Members{{"a", "1e2"}, {"b", "-0"}}},
      {R"({"o":{"x":[1,"}"]},"s":"a\"}b","n":null,"t":true})",
       Members{{"o", R"({"x":[1,"}"]})"}, {"s", R"("a\"}b")"}, {"n", "null"}, {"t", "true"}}},
      {R"({"\u0036":1})", Members{{"6", "1"}}},
      {R"({"6":1,"3":2,"6":3})", Members{{"6", "3"}, {"3", "2"}}},
      {"{}", Members{}},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"6":0.6)", std::nullopt},
      {R"({"6":0.6} x)", std::nullopt},
      {R"({"6":NaN})", std::nullopt},
      {"", std::nullopt},
      {std::string(100, '[') + std::string(100, ']'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rawObjectMembers(c.text), c.members) << c.text;
}

TEST(KeysHaveKinds, NullAndAbsentAlwaysFit) {
  struct Case {
    std::string body;
    bool fits;
  };
  // Integer goes by notation as well as range: 5.0 and 1e2 fail although both are whole, while
  // Number accepts 7. Keys that are not asked about, such as other, do not matter.
  const std::vector<Case> cases = {
      {R"({"s":"x","i":5,"n":1.5,"b":true})", true},
      {R"({"s":null,"i":null,"n":null,"b":null})", true},
      {R"({})", true},
      {R"({"i":-9223372036854775808})", true},
      {R"({"i":9223372036854775807})", true},
      {R"({"i":9223372036854775808})", false},
      {R"({"i":5.0})", false},
      {R"({"i":1e2})", false},
      {R"({"i":"5"})", false},
      {R"({"s":5})", false},
      {R"({"n":"1.5"})", false},
      {R"({"n":7})", true},
      {R"({"b":1})", false},
      {R"({"other":[1]})", true},
  };
  for (const auto& c : cases) {
    JsonBody b(c.body);
    EXPECT_EQ(keysHaveKinds(b, {{"s", JsonKind::String},
                                {"i", JsonKind::Integer},
                                {"n", JsonKind::Number},
                                {"b", JsonKind::Boolean}}),
              c.fits)
        << c.body;
  }
}

TEST(Utf8Length, CountsCodePoints) {
  EXPECT_EQ(utf8Length(""), 0u);
  EXPECT_EQ(utf8Length("abc"), 3u);
  EXPECT_EQ(utf8Length("审核中"), 3u);
  // Six bytes but three code points, since the middle four bytes encode one.
  EXPECT_EQ(utf8Length("a\xF0\x9F\x98\x80z"), 3u);
}

}  // namespace
}  // namespace vemo
