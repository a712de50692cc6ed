/*
 * Reads the clock and converts between epoch seconds and date texts in the process's local time
 * zone. Both formatters share one layout and differ only in the date separator; the parser takes
 * the dashed form back. The validity check and the normaliser work on the characters alone,
 * without any time zone.
 */
#include "platform/timefmt.hpp"

#include <array>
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
  // %n stores the characters read and does not count towards the 6 fields. Requiring 19 rejects
  // shortened forms: "2024-1-05 10:00:00" fills all six but stops at 18.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A negative value makes mktime work out whether daylight saving applies; the 0 from the
  // initialisation would declare standard time and shift summer times by an hour in zones that
  // have it.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

bool isPlainDateTime(std::string_view text) {
  if (text.size() != 10 && text.size() != 19) return false;
  // Digits everywhere but at the separators' places.
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // The first ten places of the shape are the date alone, so one pattern serves both accepted
    // lengths.
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  const auto number = [&](size_t at, size_t len) {
    int n = 0;
    for (size_t i = at; i < at + len; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (year < 1000 || month < 1 || month > 12 || day < 1) return false;
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gains a day in leap years: 2024-02-29 passes with 28 + 1, 1900-02-29 fails because
  // 1900 divides by 100 but not by 400.
  if (day > kDays.at(static_cast<size_t>(month - 1)) + (month == 2 && leap ? 1 : 0)) return false;
  return text.size() == 10 || (number(11, 2) < 24 && number(14, 2) < 60 && number(17, 2) < 60);
}

std::string normaliseTimestamp(std::string_view text) {
  // DATETIME columns arrive as "YYYY-MM-DD hh:mm:ss[.ffffff]"; a DATE column has no time part.
  if (text.size() == 10) return std::string(text) + " 00:00:00";
  return std::string(text.substr(0, 19));
}

}  // namespace vemo
