/*
 * Hashes and checks passwords with bcrypt through libcrypt, and takes MD5 digests and secure
 * random bytes from OpenSSL. Hashing and matching share the bcryptAccepts test, so a password that
 * could not be hashed never matches either. Salts, hex tokens and secure integers all draw on
 * randomBytes, which throws instead of returning unfilled bytes.
 */
#include "platform/crypto.hpp"

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace vemo {

namespace {

constexpr size_t kBcryptMaxBytes = 72;
// The cost is a power of two: 10 means 1024 rounds, and each step up doubles the time of a hash.
constexpr unsigned long kBcryptCost = 10;

void randomBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("secure random source failed");
}

// The high half of a byte comes first: 0xAF gives "af", and 0x05 gives "05" with its zero kept.
std::string toHex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace

bool isBcryptHash(std::string_view stored) {
  return stored.starts_with("$2a$") || stored.starts_with("$2b$") || stored.starts_with("$2y$");
}

// crypt_rn takes a C string and would stop at a NUL, and bcrypt ignores bytes past the 72nd, so
// different passwords could otherwise share a hash.
bool bcryptAccepts(std::string_view password) {
  return password.size() <= kBcryptMaxBytes && password.find('\0') == std::string_view::npos;
}

std::optional<std::string> bcryptHash(std::string_view password) {
  if (!bcryptAccepts(password)) return std::nullopt;
  unsigned char rnd[16];
  randomBytes(rnd, sizeof rnd);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(rnd), sizeof rnd, setting,
                        sizeof setting)) {
    return std::nullopt;
  }
  // crypt_data is a large structure, so it lives on the heap rather than the stack.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') return std::nullopt;
  return std::string(out);
}

bool bcryptMatches(std::string_view password, std::string_view hash) {
  if (!bcryptAccepts(password) || !isBcryptHash(hash)) return false;
  auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting: crypt_rn takes prefix, cost and salt from its start,
  // so hashes made with another cost still match.
  std::string pw(password), setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') return false;
  size_t len = std::strlen(out);
  // The loop below indexes both strings up to len, so the lengths must agree first.
  if (len != hash.size()) return false;
  // Constant-time comparison of the full hash.
  unsigned char diff = 0;
  for (size_t i = 0; i < len; ++i) diff |= static_cast<unsigned char>(out[i] ^ hash[i]);
  return diff == 0;
}

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("md5 failed");
  }
  return toHex(digest, len);
}

std::string secureRandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  randomBytes(buf.data(), buf.size());
  return toHex(buf.data(), buf.size());
}

// Both ends are included, and lo must not exceed hi. For 0 to 9 the span is 10 and the limit is
// the largest multiple of 10 within range, so the top six 64-bit values are drawn again; a plain
// remainder would favour low results.
int64_t secureRandomInt(int64_t lo, int64_t hi) {
  uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
  // Rejection sampling keeps the draw uniform.
  uint64_t limit = span == 0 ? 0 : UINT64_MAX - (UINT64_MAX % span);
  for (;;) {
    uint64_t v;
    randomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    if (span == 0) return lo + static_cast<int64_t>(v);
    if (v < limit) return lo + static_cast<int64_t>(v % span);
  }
}

int64_t ordinaryRandomInt(int64_t lo, int64_t hi) {
  // One generator per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(lo, hi)(gen);
}

}  // namespace vemo
