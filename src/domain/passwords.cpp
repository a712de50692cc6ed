/*
 * Picks the comparison from the form of the stored value; an empty one matches no input at all.
 */
#include "domain/passwords.hpp"

#include "platform/crypto.hpp"

namespace vemo {

bool verifyAdminPassword(std::string_view input, std::string_view stored) {
  if (stored.empty()) return false;
  if (isBcryptHash(stored)) return bcryptMatches(input, stored);
  if (stored.size() == 32) return md5Hex(input) == stored;
  return input == stored;
}

}  // namespace vemo
