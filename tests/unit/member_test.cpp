/*
 * Checks that member rows from the database and member JSON from requests are decoded and written
 * back correctly, and covers two helpers that trim Unicode white space and pick the client address
 * of a request. The row tests wrap a list of optional column texts in Row, scan it into records,
 * encode a record and parse the text again, so scanning and writing are checked in one pass.
 * Columns are found by position, so a change of column order has to reach fullMemberColumns, the
 * numeric indexes in the tests and the expected key list together. The input tests start from
 * literal JSON and look at which fields end up set.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "frame/client_address.hpp"
#include "members/member.hpp"
#include "members/web_member.hpp"

namespace vemo {
namespace {

using Cols = std::vector<std::optional<std::string>>;

// A MEMBER_INFO row as the database hands it over: every column text or NULL.
Cols fullMemberColumns() {
  // The position of a value decides its field: index 0 is the id, 4 the level, 15 the balance and
  // 26 emailVerified. Tests overwrite single entries by these indexes, so inserting a column here
  // shifts what they hit.
  return {"13800000001",
          "$2a$10$hashhashhash",
          "张三",
          "110101199001011234",
          "1",
          "1",
          "0",
          "1",
          "/f.png",
          "/b.png",
          "/h.png",
          "2026-01-02 03:04:05",
          "2026-01-03 04:05:06.000000",
          "0",
          "0",
          "12.5",
          "0.125",
          "CH000001",
          "渠道",
          "$2a$10$pinhashpinhash",
          "android",
          "1.2.3.4:5678",
          "中国",
          "北京",
          "2026-01-04 05:06:07",
          "a@example.com",
          "1"};
}

// Both secrets must survive scanning, since the record needs them for verification, and must be
// lost in encoding. The test therefore asserts on the record first and on the JSON text
// afterwards.
TEST(MemberInfoRowJson, NeverCarriesPasswordOrPinAndWritesMoneyWithTwoDecimals) {
  auto members = scanMembers({Row(fullMemberColumns())});
  ASSERT_EQ(members.size(), 1u);
  ASSERT_TRUE(members[0].password.has_value());  // kept for verification
  ASSERT_TRUE(members[0].withdrawalPwd.has_value());
  std::string text = encodeRecord(members[0]);
  // Both hashes in the fixture begin with $2a$, so one search over the whole text catches either
  // of them under whatever key it might appear.
  EXPECT_EQ(text.find("$2a$"), std::string::npos) << text;
  // ordered_json keeps the keys in the order they were written; the plain json type sorts them,
  // and the key comparison at the end would then say nothing about the output order.
  auto j = nlohmann::ordered_json::parse(text);
  EXPECT_TRUE(j["password"].is_null());
  EXPECT_TRUE(j["withdrawalPwd"].is_null());
  // Searched in the raw text because parsing turns 12.50 into the double 12.5 and loses the
  // trailing zero. The comma in the pattern pins the end of the number, so 12.500 would not match.
  EXPECT_NE(text.find("\"balance\":12.50,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"withdrawal\":0.12,"), std::string::npos) << text;  // exact tie goes to even
  // The column held 2026-01-03 04:05:06.000000; the fraction of a second is dropped on the way
  // out.
  EXPECT_EQ(j["updateTime"], "2026-01-03 04:05:06");
  EXPECT_EQ(j["level"], 1);
  // The row has 27 columns but the record writes 28 keys: ipBlockStatus has no column here and
  // comes out as null.
  EXPECT_TRUE(j["ipBlockStatus"].is_null());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"id",
                                             "password",
                                             "name",
                                             "idcard",
                                             "level",
                                             "idInfo",
                                             "basicInfo",
                                             "bankInfo",
                                             "idcardFront",
                                             "idcardBack",
                                             "idcardHand",
                                             "addTime",
                                             "updateTime",
                                             "status",
                                             "deleted",
                                             "balance",
                                             "withdrawal",
                                             "channelCode",
                                             "channelName",
                                             "withdrawalPwd",
                                             "deviceType",
                                             "lastLoginIp",
                                             "lastLoginCountry",
                                             "lastLoginCity",
                                             "lastLoginTime",
                                             "email",
                                             "emailVerified",
                                             "ipBlockStatus"};
  EXPECT_EQ(keys, expected);
}

TEST(MemberInfoRowJson, NullColumnsAreNullAndEmptyTextsStay) {
  // Sized construction leaves 27 NULL columns. The id has to be filled in, because a NULL id makes
  // the scan throw.
  Cols cols(27);
  cols[0] = "13800000002";
  cols[2] = "";
  auto members = scanMembers({Row(cols)});
  auto j = nlohmann::json::parse(encodeRecord(members.at(0)));
  EXPECT_TRUE(j["balance"].is_null());
  EXPECT_TRUE(j["addTime"].is_null());
  EXPECT_EQ(j["name"], "");
}

// One bad row fails the whole call with DbError instead of being skipped or shortening the list.
// An empty result is not an error and gives an empty list.
TEST(ScanMembers, UnreadableRowGivesNoList) {
  struct Case {
    const char* name;
    size_t column;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"NULL ID", 0, std::nullopt},
      {"non-numeric LEVEL", 4, "high"},
      {"non-numeric BALANCE", 15, "lots"},
  };
  for (const auto& c : cases) {
    Cols bad = fullMemberColumns();
    bad[c.column] = c.value;
    // The sound row comes first, so a scan that returned the rows read before the bad one would be
    // noticed.
    EXPECT_THROW(scanMembers({Row(fullMemberColumns()), Row(bad)}), DbError) << c.name;
  }
  EXPECT_TRUE(scanMembers({}).empty());
}

TEST(MemberDetailRow, ScanWriteAndReadBack) {
  // This row type has 28 columns, with sesameCreditStatus at index 11 and createDate last at 27.
  Cols cols(28);
  cols[0] = "13800000003";
  cols[11] = "良好";
  cols[27] = "2026-02-01 00:00:00";
  auto details = scanMemberDetail({Row(cols)});
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].sesameCreditStatus, "良好");
  auto j = nlohmann::ordered_json::parse(encodeRecord(details[0]));
  EXPECT_EQ(j.size(), 28u);
  EXPECT_EQ(j["sesameCreditStatus"], "良好");
  EXPECT_EQ(j["createDate"], "2026-02-01 00:00:00");
  EXPECT_TRUE(j["bankCard"].is_null());

  // Wrong JSON types read as absent; a missing id is the empty string.
  auto d = memberDetailFromJson(JsonBody(R"({"name":"李四","bankCard":6222,"contact":null,"address":""})"));
  EXPECT_EQ(d.id, "");
  EXPECT_EQ(d.name, "李四");
  // The JSON number 6222 is not converted to text; the field stays unset.
  EXPECT_FALSE(d.bankCard.has_value());
  EXPECT_FALSE(d.contact.has_value());
  // An empty string counts as a present value, unlike the null given for contact.
  EXPECT_EQ(d.address, "");
}

// A balance of the wrong type ends decoding without an error: id and name, read before it, keep
// their values, while email and status after it stay unset although their own values are well
// formed.
TEST(MemberInput, MalformedAmountCutsDecodingThere) {
  auto m = memberInputFromJson(R"({"id":"1","name":"","balance":"12.00","email":"x@y.z","status":1})");
  EXPECT_EQ(m.id, "1");
  EXPECT_EQ(m.name, "");
  EXPECT_FALSE(m.balance.has_value());
  EXPECT_FALSE(m.email.has_value());
  EXPECT_FALSE(m.status.has_value());

  // Here the string given for level leaves just that field unset: idInfo comes after it and is
  // still read. A null withdrawal does not stop decoding either.
  auto ok = memberInputFromJson(R"({"id":"1","balance":12.5,"withdrawal":null,"level":"2","idInfo":1})");
  ASSERT_TRUE(ok.balance.has_value());
  EXPECT_DOUBLE_EQ(ok.balance->value, 12.5);
  EXPECT_FALSE(ok.withdrawal.has_value());
  EXPECT_FALSE(ok.level.has_value());  // a string is not an integer
  EXPECT_EQ(ok.idInfo, 1);
}

TEST(TrimWhiteSpace, AsciiAndUnicodeBlanks) {
  struct Case {
    std::string in, out;
  };
  // White space is judged by whole UTF-8 characters: E2 80 83 is trimmed and E2 80 8B is kept,
  // though they differ in the last byte alone. Blanks inside the text stay, as in "1 3". Some
  // literals are split because a hex escape would otherwise swallow the digit that follows it.
  const std::vector<Case> cases = {
      {"  13800000000\t\r\n", "13800000000"},
      {"\xE3\x80\x80"
       "13800000000"
       "\xC2\xA0",
       "13800000000"},  // ideographic space, no-break space
      {"\xE2\x80\x83 1 3 \xE2\x80\xA8", "1 3"},
      {"   ", ""},
      {"", ""},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},  // a CJK character is not white space
      {"\xE2\x80\x8B"
       "1",
       "\xE2\x80\x8B"
       "1"},  // zero-width space is not white space either
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.in), c.out) << c.in;
}

TEST(IpRemoteHost, HeaderTableAndTrust) {
  struct Case {
    const char* name;
    std::string peer;
    HeaderList headers;
    std::string expected;
  };
  const std::string remote = "203.0.113.7:40000";
  // The header order is a fixed lookup order, not the order in the request: WL-Proxy-Client-IP
  // wins although HTTP_X_FORWARDED_FOR is listed first. "Unknown" moves on to the next header,
  // whereas a blank value ends the search with an empty address.
  const std::vector<Case> cases = {
      {"no header: connection address with port", "127.0.0.1", {}, "127.0.0.1:40000"},
      {"first of a list", "127.0.0.1", {{"X-Forwarded-For", " 198.51.100.1 , 10.0.0.1"}}, "198.51.100.1"},
      {"unknown skipped",
       "127.0.0.1",
       {{"X-Forwarded-For", " Unknown "}, {"Proxy-Client-IP", "198.51.100.2"}},
       "198.51.100.2"},
      {"header order",
       "127.0.0.1",
       {{"HTTP_X_FORWARDED_FOR", "198.51.100.5"}, {"WL-Proxy-Client-IP", "198.51.100.3"}},
       "198.51.100.3"},
      {"HTTP_CLIENT_IP", "127.0.0.1", {{"HTTP_CLIENT_IP", "198.51.100.4"}}, "198.51.100.4"},
      {"last header", "127.0.0.1", {{"HTTP_X_FORWARDED_FOR", "198.51.100.5"}}, "198.51.100.5"},
      {"blank header is taken and gives the empty address", "127.0.0.1", {{"X-Forwarded-For", "   "}}, ""},
      {"port kept", "::1", {{"X-Forwarded-For", "198.51.100.6:8080"}}, "198.51.100.6:8080"},
      {"untrusted peer: headers ignored",
       "203.0.113.7",
       {{"X-Forwarded-For", "198.51.100.1"}},
       "203.0.113.7:40000"},
  };
  for (const auto& c : cases) {
    Request req;
    req.peerIp = c.peer;
    // An IPv6 address needs brackets before its port, hence the separate form for ::1.
    req.remoteAddr = c.peer == "203.0.113.7" ? remote : (c.peer == "::1" ? "[::1]:40000" : c.peer + ":40000");
    req.headers = c.headers;
    EXPECT_EQ(ipRemoteHost(req), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vemo
