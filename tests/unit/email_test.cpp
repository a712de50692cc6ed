#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile/email.hpp"

namespace vemo {
namespace {

struct Case {
  std::string text;
  bool ok;
};

TEST(EmailTest, SyntaxCheck) {
  const std::vector<Case> cases = {
      {"a.b_c%d+e-f9@my-mail.sub.com", true},  // every extra character of the local part
      {"user@x.co", true},                     // two characters after the last dot suffice
      {"USER@EXAMPLE.COM", true},
      {".user..x@x..com", true},  // dots anywhere are not checked
      {"user@-x.com", true},
      {"user@localhost", false},  // no dot in the domain
      {"user@.com", false},       // the domain begins with its only dot
      {"user@mail.c", false},     // one character after the last dot
      {"user@x.com.", false},
      {"@x.com", false},
      {"user@", false},
      {"user", false},
      {"", false},
      {"üser@x.com", false},  // non-ASCII in the local part
      {"user@x.cöm", false},  // and in the domain
      {"user@my_mail.com", false},
      {"user@x%y.com", false},
      {"user@x+y.com", false},
      {"a_b.cc@a_b.cc", false},  // the domain never takes the local part's characters
      {"a@b@x.com", false},      // the last at sign splits; the local part may not hold another
      {"us er@x.com", false},
      {"user@x.com ", false},  // callers trim; the check itself takes no blanks
      {std::string("user\0@x.com", 11), false},
  };
  for (const auto& c : cases) EXPECT_EQ(emailPattern(c.text), c.ok) << '"' << c.text << '"';
}

TEST(EmailTest, LengthLimit) {
  const std::string domain = "@example.com";
  const std::string longest = std::string(kMaxEmailBytes - domain.size(), 'a') + domain;
  const std::vector<Case> cases = {
      {longest, true},
      {"a" + longest, false},
      {std::string(10000, 'a') + domain, false},  // the syntax alone would take it
      {"user@mail.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(emailAddressAcceptable(c.text), c.ok) << c.text.size() << " bytes";
  EXPECT_TRUE(emailPattern(cases[2].text));
}

}  // namespace
}  // namespace vemo
