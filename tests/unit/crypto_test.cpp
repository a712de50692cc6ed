/*
 * Checks hashing, the check of admin passwords, the random sources and the form of new record ids.
 * Fixed digests pin the algorithms to known results, while salted or random output is checked by
 * its shape, range and lack of repeats. The password table builds its stored values from fresh
 * hashes, so one check is tried against bcrypt, MD5 and plain stored forms.
 */
#include "platform/crypto.hpp"
#include "domain/ids.hpp"
#include "domain/passwords.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "accounts/admin_user.hpp"
#include "platform/timefmt.hpp"

namespace vemo {
namespace {

// Swaps the four-character version mark, such as "$2a$", for another and leaves cost, salt and
// digest as they are. The hash must have at least four characters, or substr throws.
std::string withPrefix(std::string hash, std::string_view prefix) {
  return std::string(prefix) + hash.substr(4);
}

TEST(Crypto, Md5HexKnownVectors) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5Hex(c.in), c.want) << c.in;
  }
}

TEST(Crypto, BcryptHashForm) {
  auto hash = bcryptHash("s3cret-Password");
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->substr(0, 7), "$2a$10$");
  // 60 is the 7 characters of "$2a$10$" plus 22 of salt and 31 of digest.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(isBcryptHash(*hash));
  EXPECT_TRUE(bcryptMatches("s3cret-Password", *hash));
  EXPECT_FALSE(bcryptMatches("s3cret-password", *hash));

  // A fresh salt every time.
  auto again = bcryptHash("s3cret-Password");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash);

  // Longer inputs would be cut silently by the algorithm; they are refused instead.
  EXPECT_TRUE(bcryptHash(std::string(72, 'p')));
  EXPECT_FALSE(bcryptHash(std::string(73, 'p')));
  // The explicit length 5 keeps the zero byte inside the string; without it the text would end at
  // "ab" and be a valid password.
  EXPECT_FALSE(bcryptHash(std::string("ab\0cd", 5)));
}

TEST(Crypto, BcryptKnownVector) {
  // Published cost-5 test vector of the $2a$ algorithm.
  EXPECT_TRUE(bcryptMatches("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_FALSE(bcryptMatches("U*V", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

TEST(Crypto, VerifyAdminPassword) {
  const std::string pw = "Adm1n-pass";
  const std::string a = *bcryptHash(pw);
  const std::string long72(72, 'k');
  // The hash is dereferenced unchecked, which holds because 72 bytes is the longest input
  // bcryptHash takes. Since bcrypt reads no further than that, the 73-byte case below would match
  // this hash if the length were not checked first.
  const std::string long72Hash = *bcryptHash(long72);
  const std::string md5 = md5Hex(pw);
  std::string md5Upper = md5;
  for (auto& ch : md5Upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::string name, input, stored;
    bool want;
  };
  // The stored text picks the comparison. A 32-character value is compared as an MD5 digest alone,
  // so 32 times "z" does not match itself, and a bcrypt hash typed in as the password does not
  // match itself either. An empty stored value matches nothing, not even empty input.
  const std::vector<Case> cases = {
      {"bcrypt $2a$", pw, a, true},
      {"bcrypt $2b$", pw, withPrefix(a, "$2b$"), true},
      {"bcrypt $2y$", pw, withPrefix(a, "$2y$"), true},
      {"bcrypt wrong password", pw + "x", withPrefix(a, "$2b$"), false},
      {"bcrypt malformed", pw, "$2b$10$short", false},
      {"72 bytes match", long72, long72Hash, true},
      {"73 bytes never match", long72 + "x", long72Hash, false},
      {"md5 lower case", pw, md5, true},
      {"md5 upper case", pw, md5Upper, false},
      {"md5 of something else", "other", md5, false},
      {"32 characters are taken as md5 only", std::string(32, 'z'), std::string(32, 'z'), false},
      {"plain text", "plain-old", "plain-old", true},
      {"plain text differs", "plain-old ", "plain-old", false},
      {"empty stored", "", "", false},
      {"empty stored, any input", pw, "", false},
      {"empty input against plain", "", "x", false},
      {"bcrypt text as plain input", a, a, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyAdminPassword(c.input, c.stored), c.want) << c.name;
  }
}

TEST(Crypto, SecureRandomHex) {
  std::set<std::string> seen;
  // Two hex digits come from a byte, so 33 bytes give 66 characters and 0 bytes give an empty
  // string.
  for (size_t bytes : {0u, 1u, 16u, 33u}) {
    std::string h = secureRandomHex(bytes);
    EXPECT_EQ(h.size(), bytes * 2);
    for (char c : h) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
    if (bytes >= 16) {
      EXPECT_TRUE(seen.insert(h).second) << "repeated draw " << h;
    }
  }
  std::string token = newSessionToken();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, newSessionToken());
}

TEST(Crypto, RandomIntsStayInRange) {
  struct Case {
    int64_t lo, hi;
  };
  // Both bounds are inclusive: {5, 5} can only give 5, and {-3, 3} crosses zero.
  const std::vector<Case> cases = {{5, 5}, {0, 1}, {10000, 99999}, {-3, 3}};
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) {
      int64_t s = secureRandomInt(c.lo, c.hi);
      int64_t o = ordinaryRandomInt(c.lo, c.hi);
      EXPECT_TRUE(s >= c.lo && s <= c.hi) << s;
      EXPECT_TRUE(o >= c.lo && o <= c.hi) << o;
    }
  }
}

// Formats a time as month and day in local time, so 3 February gives "0203", the form an id begins
// with.
std::string monthDay(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d", tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

TEST(AdminUser, CreateUserID) {
  for (int i = 0; i < 20; ++i) {
    // The clocks are read on both sides of the call, so the id's time must lie between the two
    // readings.
    std::time_t t0 = nowSeconds();
    int64_t m0 = nowMillis();
    std::string id = newRecordId();
    int64_t m1 = nowMillis();
    std::time_t t1 = nowSeconds();

    ASSERT_EQ(id.size(), 14u) << id;
    for (char c : id) ASSERT_TRUE(c >= '0' && c <= '9') << id;
    std::string md = id.substr(0, 4);
    // Either day is accepted, as midnight may pass between the two readings.
    EXPECT_TRUE(md == monthDay(t0) || md == monthDay(t1)) << id;
    // Five digits of the Unix milliseconds at the time of the call.
    int64_t millis = std::stoll(id.substr(4, 5));
    // The difference is taken modulo 100000 because the five digits wrap. With m0 ending in 99998,
    // digits 00001 and m1 five milliseconds after m0, it is (1 - 99998 + 100000) % 100000 = 3,
    // which is within 5.
    EXPECT_LE((millis - m0 % 100000 + 100000) % 100000, m1 - m0) << id;
    int64_t tail = std::stoll(id.substr(9, 5));
    EXPECT_GE(tail, 10000) << id;
    EXPECT_LE(tail, 99999) << id;
  }
}

}  // namespace
}  // namespace vemo
