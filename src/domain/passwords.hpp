#pragma once

#include <string_view>

namespace vemo {

// The password check shared by both logins: bcrypt, else a lower-case MD5 hex digest, else the stored
// text itself (older stored forms, replaced by bcrypt at the next login).
bool verifyAdminPassword(std::string_view input, std::string_view stored);

}  // namespace vemo
