#include "platform/timefmt.hpp"

#include <chrono>
#include <cstdio>

namespace vemo {

namespace {

std::tm localTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string format(std::time_t t, char dateSep) {
  std::tm tm = localTm(t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d %02d:%02d:%02d", tm.tm_year + 1900, dateSep, tm.tm_mon + 1,
                dateSep, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::time_t nowSeconds() {
  return std::time(nullptr);
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string timestamp(std::time_t t) {
  return format(t, '-');
}

std::string logTimestamp(std::time_t t) {
  return format(t, '/');
}

std::optional<std::time_t> parseTimestamp(std::string_view text) {
  std::tm tm{};
  std::string s(text.substr(0, 19));
  int consumed = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

std::string normaliseTimestamp(std::string_view text) {
  // DATETIME columns arrive as "YYYY-MM-DD hh:mm:ss[.ffffff]"; a DATE column has no time part.
  if (text.size() == 10) return std::string(text) + " 00:00:00";
  return std::string(text.substr(0, 19));
}

}  // namespace vemo
