#include "platform/money.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace vemo {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// Appends the (already validated) decimal digits to acc: acc = acc * 10^len + digits. Short runs, the
// usual case for amounts, stay on machine words.
void appendDigits(mpz_class& acc, std::string_view digits) {
  constexpr size_t kChunk = 19;  // 10^19 - 1 fits in 64 bits
  if (digits.size() > 4 * kChunk) {
    std::string buf(digits);
    mpz_class tail(buf, 10);
    mpz_class scale;
    mpz_ui_pow_ui(scale.get_mpz_t(), 10, digits.size());
    acc = acc * scale + tail;
    return;
  }
  while (!digits.empty()) {
    const size_t n = std::min(kChunk, digits.size());
    std::uint64_t chunk = 0;
    std::uint64_t scale = 1;
    for (size_t i = 0; i < n; ++i) {
      chunk = chunk * 10 + static_cast<std::uint64_t>(digits[i] - '0');
      scale *= 10;
    }
    acc *= static_cast<unsigned long>(scale);
    acc += static_cast<unsigned long>(chunk);
    digits.remove_prefix(n);
  }
}

mpz_class pow10(unsigned long e) {
  static constexpr auto kSmall = [] {
    std::array<std::uint64_t, 20> t{};
    t[0] = 1;
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  if (e < kSmall.size()) return mpz_class(static_cast<unsigned long>(kSmall[e]));
  mpz_class r;
  mpz_ui_pow_ui(r.get_mpz_t(), 10, e);
  return r;
}

// [sign] digits, the whole text.
bool parseInteger(std::string_view s, mpz_class& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || skipDigits(s, 0) != s.size()) return false;
  out = 0;
  appendDigits(out, s);
  if (neg) out = -out;
  return true;
}

std::optional<mpq_class> parseFraction(std::string_view s, size_t slash) {
  mpz_class num;
  mpz_class den;
  if (!parseInteger(s.substr(0, slash), num) || !parseInteger(s.substr(slash + 1), den)) return std::nullopt;
  // A zero denominator has no value; like any other unreadable amount it reads as 0.
  if (den == 0) return std::nullopt;
  mpq_class r(num, den);
  r.canonicalize();
  return r;
}

std::optional<mpq_class> parseDecimal(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  const size_t intStart = i;
  i = skipDigits(s, i);
  const std::string_view intDigits = s.substr(intStart, i - intStart);
  std::string_view fracDigits;
  if (i < s.size() && s[i] == '.') {
    const size_t fracStart = ++i;
    i = skipDigits(s, i);
    fracDigits = s.substr(fracStart, i - fracStart);
  }
  if (intDigits.empty() && fracDigits.empty()) return std::nullopt;

  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNeg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNeg = s[i] == '-';
      ++i;
    }
    const size_t expStart = i;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      exponent = exponent * 10 + (s[i] - '0');
      if (exponent > kMaxDecExponent) return std::nullopt;
    }
    if (i == expStart) return std::nullopt;
    if (expNeg) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  // Trailing zeros of the fraction change nothing but the size of the denominator.
  while (!fracDigits.empty() && fracDigits.back() == '0') fracDigits.remove_suffix(1);

  mpz_class mantissa;
  appendDigits(mantissa, intDigits);
  appendDigits(mantissa, fracDigits);
  if (mantissa == 0) return mpq_class(0);
  if (neg) mantissa = -mantissa;

  const long e10 = exponent - static_cast<long>(fracDigits.size());
  mpq_class r;
  if (e10 >= 0) {
    r = mpq_class(mantissa * pow10(static_cast<unsigned long>(e10)));
  } else {
    r = mpq_class(mantissa, pow10(static_cast<unsigned long>(-e10)));
    r.canonicalize();
  }
  return r;
}

// floor(|x| * 10^scale + 1/2): the rounded magnitude in units of 10^-scale.
mpz_class roundedUnits(const mpq_class& x, const mpz_class& p) {
  mpz_class num = abs(x.get_num());
  num *= p;
  num *= 2;
  num += x.get_den();
  mpz_class den = x.get_den() * 2;
  mpz_class n;
  mpz_fdiv_q(n.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  return n;
}

}  // namespace

std::optional<mpq_class> readDec(std::string_view text) {
  const std::string_view s = trimBlanks(text);
  if (s.empty()) return std::nullopt;
  try {
    const size_t slash = s.find('/');
    return slash == std::string_view::npos ? parseDecimal(s) : parseFraction(s, slash);
  } catch (const std::exception&) {
    // Only allocation can fail here; an unreadable amount has no value, never an error.
    return std::nullopt;
  }
}

mpq_class parseDec(std::string_view text) {
  auto r = readDec(text);
  return r ? std::move(*r) : mpq_class(0);
}

int decScale(std::string_view text) {
  const std::string_view s = trimBlanks(text);
  const size_t point = s.find('.');
  if (point == std::string_view::npos) return 0;
  // Characters, not bytes: UTF-8 continuation bytes do not start a character.
  const auto count = std::count_if(s.begin() + static_cast<std::ptrdiff_t>(point) + 1, s.end(),
                                   [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  return static_cast<int>(std::min<std::ptrdiff_t>(count, INT_MAX));
}

mpq_class roundHalfUp(const mpq_class& x, int scale) {
  const mpz_class p = pow10(scale > 0 ? static_cast<unsigned long>(scale) : 0);
  mpz_class n = roundedUnits(x, p);
  if (n == 0) return 0;
  if (sgn(x) < 0) n = -n;
  mpq_class r(n, p);
  r.canonicalize();
  return r;
}

std::string fmtDec(const mpq_class& x, int scale) {
  const size_t decimals = scale > 0 ? static_cast<size_t>(scale) : 0;
  const mpz_class n = roundedUnits(x, pow10(decimals));
  std::string digits = n.get_str();
  if (digits.size() <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
  std::string out;
  out.reserve(digits.size() + 2);
  if (sgn(x) < 0 && n != 0) out.push_back('-');
  out.append(digits, 0, digits.size() - decimals);
  if (decimals > 0) {
    out.push_back('.');
    out.append(digits, digits.size() - decimals, decimals);
  }
  return out;
}

std::string digitsOnly(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (isDigit(c)) out.push_back(c);
  }
  return out;
}

double decToDouble(const mpq_class& x) {
  const int sign = sgn(x);
  if (sign == 0) return 0.0;
  const mpz_class num = abs(x.get_num());
  const mpz_class& den = x.get_den();
  // log2|x| lies in [e - 1, e + 1).
  const long e = static_cast<long>(mpz_sizeinbase(num.get_mpz_t(), 2)) -
                 static_cast<long>(mpz_sizeinbase(den.get_mpz_t(), 2));
  if (e > 1100) return std::copysign(HUGE_VAL, sign);
  if (e < -1200) return std::copysign(0.0, sign);
  // Enough decimals that every rounding boundary (a midpoint between neighbouring doubles near |x|) is a
  // whole multiple of 10^-k: the truncated expansion plus a sticky digit for any remainder then lies on
  // the same side of every boundary as x itself, so the correctly rounded decimal reading is exact.
  const long k = std::clamp(55 - e, 0L, 1080L);
  mpz_class q;
  mpz_class r;
  const mpz_class scaled = num * pow10(static_cast<unsigned long>(k));
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), scaled.get_mpz_t(), den.get_mpz_t());
  std::string digits = q.get_str();
  const auto decimals = static_cast<size_t>(k);
  if (digits.size() <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
  std::string text;
  text.reserve(digits.size() + 3);
  if (sign < 0) text.push_back('-');
  text.append(digits, 0, digits.size() - decimals);
  text.push_back('.');
  text.append(digits, digits.size() - decimals, decimals);
  if (r != 0) text.push_back('1');
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    return e > 0 ? std::copysign(HUGE_VAL, sign) : std::copysign(0.0, sign);
  }
  return v;
}

std::string formatDec2(double value) {
  if (!std::isfinite(value)) return "0.00";
  // Only values below zero carry a sign; a negative zero is written as plain zero.
  if (value == 0) value = 0.0;
  // Largest finite double: 309 integer digits, sign, point and two decimals.
  std::array<char, 320> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 2);
  if (res.ec != std::errc()) return "0.00";
  return std::string(buf.data(), res.ptr);
}

std::optional<double> parseJsonNumber(std::string_view text) {
  const std::string_view s = trimBlanks(text);
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
  const size_t intStart = i;
  i = s[i] == '0' ? i + 1 : skipDigits(s, i);
  const size_t intEnd = i;
  size_t fracStart = i;
  size_t fracEnd = i;
  if (i < s.size() && s[i] == '.') {
    fracStart = ++i;
    i = skipDigits(s, i);
    fracEnd = i;
    if (fracEnd == fracStart) return std::nullopt;
  }
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNeg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNeg = s[i] == '-';
      ++i;
    }
    const size_t expStart = i;
    for (; i < s.size() && isDigit(s[i]); ++i) exponent = std::min(exponent * 10 + (s[i] - '0'), 1L << 40);
    if (i == expStart) return std::nullopt;
    if (expNeg) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec == std::errc()) return v;
  if (res.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: a value of magnitude >= 1 overflowed (not representable, refused); anything smaller
  // underflowed and reads as zero.
  long magnitude = 0;
  const std::string_view intDigits = s.substr(intStart, intEnd - intStart);
  const std::string_view fracDigits = s.substr(fracStart, fracEnd - fracStart);
  if (const size_t nz = intDigits.find_first_not_of('0'); nz != std::string_view::npos) {
    magnitude = exponent + static_cast<long>(intDigits.size() - nz - 1);
  } else if (const size_t fz = fracDigits.find_first_not_of('0'); fz != std::string_view::npos) {
    magnitude = exponent - static_cast<long>(fz + 1);
  } else {
    return s[0] == '-' ? -0.0 : 0.0;
  }
  if (magnitude >= 0) return std::nullopt;
  return s[0] == '-' ? -0.0 : 0.0;
}

}  // namespace vemo
