/*
 * Checks the drawing of channel codes and the reading of channel rows into records. Rows are built
 * by hand from optional strings, where nullopt stands for a database NULL, so no database is
 * needed. The records are compared through their encoded JSON, which covers column order,
 * conversion and output names in one go.
 */
#include "settings/channel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vemo {
namespace {

using Cols = std::vector<std::optional<std::string>>;

TEST(RandChannelCode, EightCharactersFromDigitsAndCapitals) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::set<char> seen;
  std::set<std::string> codes;
  constexpr int kDraws = 2000;
  for (int i = 0; i < kDraws; ++i) {
    std::string code = randChannelCode();
    ASSERT_EQ(code.size(), 8u) << code;
    for (char c : code) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << code;
      seen.insert(c);
    }
    // With 36^8, about 2.8e12, possible codes, the two million or so pairs among 2000 draws
    // collide with odds below one in a million, so a repeat points to a poor generator.
    codes.insert(code);
  }
  // 16,000 uniform draws leave a character of the 36 unseen with odds far below 1e-100.
  EXPECT_EQ(seen.size(), alphabet.size());
  EXPECT_EQ(codes.size(), static_cast<size_t>(kDraws));
}

TEST(ScanChannels, ReadsTheTenColumnsInOrder) {
  Rows rows;
  // The counters 7, 3 and 12 differ so that swapped columns would show. The .250 on the last time
  // must be gone from the JSON.
  rows.emplace_back(Cols{"AB12CD34", "Spring", "7", "3", "12", "https://l.example/?channelCode=AB12CD34",
                         "https://app.example/a.apk", "1", "2024-02-03 04:05:06", "2024-02-03 04:05:06.250"});
  // NULL and empty text stay apart: the empty path is written as "", the NULL columns as null.
  rows.emplace_back(Cols{"ZZ00ZZ00", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt});
  auto got = scanChannels(rows);
  ASSERT_EQ(got.size(), 2u);

  EXPECT_EQ(
      encodeRecord(got[0]),
      R"({"channelCode":"AB12CD34","channelName":"Spring","uvCount":7,"memberCount":3,"orderCount":12,)"
      R"("channelPath":"https://l.example/?channelCode=AB12CD34","appPath":"https://app.example/a.apk",)"
      R"("deleted":1,"addTime":"2024-02-03 04:05:06","updateTime":"2024-02-03 04:05:06"})");
  EXPECT_EQ(
      encodeRecord(got[1]),
      R"({"channelCode":"ZZ00ZZ00","channelName":null,"uvCount":null,"memberCount":null,"orderCount":null,)"
      R"("channelPath":"","appPath":null,"deleted":null,"addTime":null,"updateTime":null})");
  EXPECT_EQ(encodeList(scanChannels({})), "[]");
}

TEST(ScanChannels, FailsOnValuesThatDoNotConvert) {
  struct Case {
    const char* why;
    Cols cols;
  };
  const std::vector<Case> cases = {
      {"NULL code", Cols{std::nullopt, "n", "1", "1", "1", "p", "a", "0", std::nullopt, std::nullopt}},
      {"text counter", Cols{"AB12CD34", "n", "many", "1", "1", "p", "a", "0", std::nullopt, std::nullopt}},
      {"text deletion mark",
       Cols{"AB12CD34", "n", "1", "1", "1", "p", "a", "yes", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    Rows rows;
    // A good row comes first, so the throw has to come from a later row, and one bad row fails the
    // whole scan.
    rows.emplace_back(Cols{"OK000000", "n", "1", "1", "1", "p", "a", "0", std::nullopt, std::nullopt});
    rows.emplace_back(c.cols);
    EXPECT_THROW(scanChannels(rows), DbError) << c.why;
  }
}

}  // namespace
}  // namespace vemo
