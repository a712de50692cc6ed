/*
 * Checks which stored session records count as an administrator's, how session index keys are
 * built, when an admin account is enabled, and the default guess limits. The access checks accept
 * only an exact match and treat missing or malformed data as a refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/admin_user.hpp"
#include "frame/guess_limit.hpp"
#include "frame/session_store.hpp"
#include "platform/json.hpp"

namespace vemo {
namespace {

// Only a kind that is the string "admin" counts, in that case and without blanks. The type field
// has no say: type 1 without a kind is refused.
TEST(SessionKind, OnlyTheAdministratorLoginsRecordsOpenTheBackOffice) {
  struct Case {
    std::string record;
    bool admin;
  };
  const std::vector<Case> cases = {
      {R"({"account":"a","id":"1","kind":"admin","token":"t","type":1})", true},
      {R"({"kind":"admin"})", true},
      {R"({"account":"a","id":"1","kind":"member","token":"t","type":1})", false},
      // Stored before kinds existed, whatever its type says.
      {R"({"account":"a","id":"1","token":"t","type":1})", false},
      {R"({"account":"a","id":"1","token":"t","type":2})", false},
      {R"({"kind":"ADMIN"})", false},
      {R"({"kind":" admin"})", false},
      {R"({"kind":["admin"]})", false},
      {R"({"kind":1})", false},
      {R"(["admin"])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAdminSession(JsonBody(c.record)), c.admin) << c.record;
}

// Ids are not trimmed, padded or changed in case, as that could give two different ids the same
// key.
TEST(SessionKind, IndexKeysKeepTheExactBytesOfTheId) {
  EXPECT_EQ(sessionIndexKey(SessionKind::Admin, "0101"), "global:login:sessions:admin:0101");
  EXPECT_EQ(sessionIndexKey(SessionKind::Member, " Ab:1 "), "global:login:sessions:member: Ab:1 ");
}

// Only the last character decides, so "01" is enabled while "10" and "1 " are not.
TEST(AdminStatus, EnabledWhenTheStatusEndsInOne) {
  struct Case {
    std::string status;
    bool enabled;
  };
  for (const auto& c : std::vector<Case>{{"1", true},
                                         {"11", true},
                                         {"01", true},
                                         {"0", false},
                                         {"", false},
                                         {"1 ", false},
                                         {"10", false},
                                         {"2", false}}) {
    EXPECT_EQ(statusEnabled(c.status), c.enabled) << '"' << c.status << '"';
  }
  AdminUserRow row;
  EXPECT_FALSE(adminAccountEnabled(row));  // no STATUS at all
  row.status = "1";
  EXPECT_TRUE(adminAccountEnabled(row));
}

// The text gives the window in minutes: 900 / 60 = 15. Changing the default window therefore
// changes this message too.
TEST(GuessLimit, DefaultsWithoutSettings) {
  EXPECT_EQ(guessWindowSeconds(), 900);
  EXPECT_EQ(codeIntervalSeconds(), 60);
  EXPECT_EQ(retryAfterText(), "请 15 分钟后再试");
}

}  // namespace
}  // namespace vemo
