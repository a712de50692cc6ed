/*
 * Builds record identifiers from one clock reading plus a random number: on 7 March, milliseconds
 * ending in 12345 and a random 54321 give "03071234554321".
 */
#include "domain/ids.hpp"

#include <cstdio>
#include <ctime>

#include "platform/crypto.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

std::string newRecordId() {
  const int64_t millis = nowMillis();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%05lld%05lld", tm.tm_mon + 1, tm.tm_mday,
                static_cast<long long>(millis % 100000),
                static_cast<long long>(ordinaryRandomInt(10000, 99999)));
  return buf;
}

}  // namespace vemo
