#include "orders/search.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vemo::orders::search {
namespace {

using Grams = std::vector<std::pair<int, std::string>>;

Grams grams(std::string_view text, size_t limit = 100) {
  Grams out;
  for (auto& g : patternGrams(text, limit)) out.emplace_back(g.length, g.text);
  return out;
}

TEST(PatternGrams, TakesCharactersNotBytesAndWildcardsSplitRuns) {
  const std::vector<std::pair<std::string, Grams>> cases = {
      {"12345", {{3, "123"}, {3, "234"}, {3, "345"}}},
      {"王小明", {{3, "王小明"}}},
      {"王小明伟", {{3, "王小明"}, {3, "小明伟"}}},
      {"😀王小", {{3, "😀王小"}}},
      // Short runs give themselves, unless a run of three characters or more gives trigrams.
      {"王", {{1, "王"}}},
      {"ab", {{2, "ab"}}},
      {"a%bc", {{1, "a"}, {2, "bc"}}},
      {"a_bcd", {{3, "bcd"}}},
      // "%" and "_" are wildcards; a backslash and the character after it are not taken as plain.
      {"王_明", {{1, "王"}, {1, "明"}}},
      {"\\%ab", {{2, "ab"}}},
      {"a\\bcd", {{1, "a"}, {2, "cd"}}},
      {"abc\\", {{3, "abc"}}},
      {"ababab", {{3, "aba"}, {3, "bab"}}},
      // Nothing to look up: only wildcards or escapes, or text that is not UTF-8.
      {"%", {}},
      {"_%_", {}},
      {"\\", {}},
      {"\\x", {}},
      {"", {}},
      {std::string("ab\xff", 3), {}},
      {std::string("\xe7\x8e", 2), {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(grams(text), want) << text;
}

TEST(PatternGrams, KeepsAtMostTheLimitSpreadOverTheText) {
  EXPECT_EQ(grams("1234567", 2), (Grams{{3, "123"}, {3, "567"}}));
  EXPECT_EQ(grams("1234567", 3), (Grams{{3, "123"}, {3, "345"}, {3, "567"}}));
  EXPECT_EQ(grams("1234567", 1), (Grams{{3, "123"}}));
  EXPECT_EQ(grams("1234567", 0), Grams{});
}

TEST(SingleCharacter, OnlyATextOfOnePlainCharacter) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"0", "0"},
      {"a", "a"},
      {"王", "王"},
      {"😀", "😀"},
      {" ", " "},
      // Wildcards, escapes, longer texts, nothing, and text that is not UTF-8.
      {"%", std::nullopt},
      {"_", std::nullopt},
      {"\\", std::nullopt},
      {"\\a", std::nullopt},
      {"a%", std::nullopt},
      {"ab", std::nullopt},
      {"王小", std::nullopt},
      {"", std::nullopt},
      {std::string("\xff", 1), std::nullopt},
      {std::string("\xe7\x8e", 2), std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(singleCharacter(text), want) << text;
}

}  // namespace
}  // namespace vemo::orders::search
