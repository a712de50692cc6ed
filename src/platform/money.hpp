#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gmpxx.h>

namespace vemo {

// Exact money path: decimal text -> rational -> one explicit rounding -> decimal text.
// No floating-point value takes part in these computations.

// Reads a decimal amount. The whole trimmed text must be one number: [sign] digits [. digits] [e|E [sign]
// digits], or a fraction of two integers "a/b". Anything else (including base prefixes such as 0x, an
// exponent beyond +-kMaxDecExponent and a zero denominator) reads as 0. Never throws.
mpq_class parseDec(std::string_view text);

// The same reading for callers that must tell an unreadable text from zero: nothing for a blank or
// unreadable text.
std::optional<mpq_class> readDec(std::string_view text);

// Exponents beyond this magnitude are refused (read as 0): 10^4000 dwarfs any amount, while an exponent
// such as 1e999999999 would otherwise make a single request allocate gigabytes.
inline constexpr long kMaxDecExponent = 4000;

// Number of characters after the first point of the trimmed text (all characters, not only digits);
// 0 without a point.
int decScale(std::string_view text);

// x rounded to `scale` decimals, ties away from zero; scale <= 0 rounds to a whole number. The result's
// denominator divides 10^scale, and a zero result carries no sign.
mpq_class roundHalfUp(const mpq_class& x, int scale);

// roundHalfUp(x, scale) in fixed notation with exactly `scale` decimals (no point when scale <= 0).
std::string fmtDec(const mpq_class& x, int scale);

// Amounts a money column (DECIMAL(20,2): 18 digits before the point) can hold once rounded to cents.
bool fitsMoneyColumn(const mpq_class& amount);

// An amount from a request as the two-decimal text a money column stores (rounded half away from
// zero), bound as text so the server reads it as an exact decimal; nothing when the text is not a
// readable amount or the column cannot hold it.
std::optional<std::string> moneyColumnText(std::string_view amount);

// x rounded down / up to whole cents, in two-decimal text. An amount lies within two-decimal bounds
// exactly when the lower bound is at most its floor and the upper bound at least its ceiling, so a
// range of money columns is compared with these, decimal to decimal, with no double in between.
std::string centsFloor(const mpq_class& x);
std::string centsCeil(const mpq_class& x);

// The ASCII digits 0-9 of the text, in order.
std::string digitsOnly(std::string_view text);

// The nearest 64-bit floating-point number to x (ties to even). Used where an exact amount must meet a
// floating-point value, e.g. a bound parameter compared with a floating column; mpq_class::get_d() is not
// a substitute because it truncates toward zero.
double decToDouble(const mpq_class& x);

// Display-only money value: written with exactly two decimals, never used in arithmetic.
struct Dec2 {
  double value = 0;
};

// Fixed notation, exactly two decimals, correctly rounded from the binary value with exact ties to even
// (0.125 -> "0.12"). A minus sign is written for values below zero, so -0.001 gives "-0.00", while a
// negative zero gives "0.00". NaN and infinities cannot come from JSON or the database; they give "0.00"
// so the output always stays a valid JSON number.
std::string formatDec2(double value);
inline std::string formatDec2(Dec2 d) {
  return formatDec2(d.value);
}

// Reads trimmed text in strict JSON number form (-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?) as the nearest
// double. Anything else - a quoted string, null, a leading plus, hex, text after the number, a value too
// large for a double - gives nullopt. Values too small for a double read as zero of the same sign.
std::optional<double> parseJsonNumber(std::string_view text);

}  // namespace vemo
