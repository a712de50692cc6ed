#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemo {

// True when bcrypt can hash the password whole: at most 72 bytes and no NUL byte.
bool bcryptAccepts(std::string_view password);

// bcrypt hash ("$2a$", cost 10). Inputs bcrypt cannot take whole are refused rather than truncated.
std::optional<std::string> bcryptHash(std::string_view password);

// True when the stored value starts with one of the bcrypt prefixes "$2a$", "$2b$", "$2y$".
bool isBcryptHash(std::string_view stored);

// bcrypt comparison; false for malformed hashes and for inputs over 72 bytes.
bool bcryptMatches(std::string_view password, std::string_view hash);

// MD5 digest as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view text);

// Bytes from the operating system's secure random source, as lower-case hex (2 digits per byte).
std::string secureRandomHex(size_t bytes);

// A uniformly drawn integer in [lo, hi] from the secure random source.
int64_t secureRandomInt(int64_t lo, int64_t hi);

// A uniformly drawn integer in [lo, hi] from an ordinary (non-cryptographic) per-thread generator.
int64_t ordinaryRandomInt(int64_t lo, int64_t hi);

// The 32-hex-digit session token.
inline std::string newSessionToken() {
  return secureRandomHex(16);
}

}  // namespace vemo
