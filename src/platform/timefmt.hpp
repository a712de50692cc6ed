#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vemo {

// Seconds since the Unix epoch, now.
std::time_t nowSeconds();

// Milliseconds since the Unix epoch, now.
int64_t nowMillis();

// "YYYY-MM-DD hh:mm:ss" in local time: the form of every date-time in answers and statements.
std::string timestamp(std::time_t t);
inline std::string nowTimestamp() {
  return timestamp(nowSeconds());
}
// The same for a date-time that may be absent.
inline std::optional<std::string> timestamp(const std::optional<std::time_t>& t) {
  return t ? std::optional(timestamp(*t)) : std::nullopt;
}

// "YYYY/MM/DD hh:mm:ss" in local time: the log prefix.
std::string logTimestamp(std::time_t t);

// Reads "YYYY-MM-DD hh:mm:ss" (optionally with fractional seconds, which are dropped) as local time.
std::optional<std::time_t> parseTimestamp(std::string_view text);

// Whether the text is exactly a valid "YYYY-MM-DD" or "YYYY-MM-DD hh:mm:ss" (years 1000 to 9999): the
// forms the database reads as the same instant whether it compares a date-time with it or takes its day.
bool isPlainDateTime(std::string_view text);

// Normalises a date-time text from the database to "YYYY-MM-DD hh:mm:ss" (drops fractions).
std::string normaliseTimestamp(std::string_view text);

}  // namespace vemo
