/*
 * Checks exact decimal arithmetic on GMP rationals and the conversions between decimal text,
 * rationals and doubles. Text is read into a rational by parseDec, then rounded, printed or turned
 * into a double, and the expected values come from independent helpers built directly on GMP and
 * std::from_chars. Two rounding rules live side by side: the rational side rounds halves away from
 * zero, while formatDec2 rounds the stored binary value with ties to even, so 0.125 prints as 0.13
 * on one side and 0.12 on the other. The readers differ as well: parseDec is lenient in form and
 * gives zero for bad text, while parseJsonNumber follows the JSON grammar and gives no value.
 */
#include "platform/money.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vemo {
namespace {

// Reduces to lowest terms, because GMP compares rationals by numerator and denominator: without it
// 123456/1000 would not equal the same value in reduced form.
mpq_class rat(const char* text) {
  mpq_class r(text, 10);
  r.canonicalize();
  return r;
}

// Gives 10^e, or 1/10^e when negative is set. The sign is a separate flag because GMP's power
// function takes an unsigned exponent.
mpq_class pow10q(unsigned long e, bool negative) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, e);
  if (!negative) return mpq_class(p);
  mpq_class r(mpz_class(1), p);
  r.canonicalize();
  return r;
}

// Serves as the reference for correct rounding, since from_chars yields the nearest double. The
// error code is not looked at: text that cannot be read, or is out of range, leaves 0, so callers
// have to pass valid decimals without a leading plus sign.
double readDouble(const std::string& text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Results must come out in lowest terms to compare equal: 1.5E-3 is 15/10000 and has to be 3/2000.
// A sign in the denominator moves to the numerator, so 3/-4 is -3/4.
TEST(MoneyParseDec, ReadsDecimalsAndFractions) {
  struct Case {
    std::string text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"1e2", "100"},     {"-0.50", "-1/2"},
      {"3/4", "3/4"},     {"  12.5 \t\n", "25/2"},
      {"+7", "7"},        {"007", "7"},
      {"7.", "7"},        {".5", "1/2"},
      {"-.25", "-1/4"},   {"1.5E-3", "3/2000"},
      {"1.5e+3", "1500"}, {"2.50e1", "25"},
      {"0.000", "0"},     {"-0", "0"},
      {"-3/4", "-3/4"},   {"3/-4", "-3/4"},
      {"+6/+8", "3/4"},   {"12345678901234567890123.45", "246913578024691357802469/20"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDec(c.text), rat(c.want)) << "text: [" << c.text << "]";
}

// Zero is the answer for unreadable text, so a caller cannot tell "abc" from "0" by the result.
// Blanks are accepted around a number but not inside it, and a fraction takes whole numbers on
// both sides, which rules out "3 / 4" and "1.5/2".
TEST(MoneyParseDec, InvalidTextReadsAsZero) {
  const std::vector<std::string> cases = {"",
                                          "   ",
                                          "abc",
                                          "12abc",
                                          "1,000",
                                          "1 000",
                                          ".",
                                          "-",
                                          "+",
                                          "1e",
                                          "1e+",
                                          "e5",
                                          "1e2.5",
                                          "--1",
                                          "1..2",
                                          "NaN",
                                          "Infinity",
                                          "inf",
                                          "1/0",
                                          "0/0",
                                          "-5/0",
                                          "3 / 4",
                                          "3/4/5",
                                          "1.5/2",
                                          "/4",
                                          "3/",
                                          "0x10",
                                          "0x1/2",
                                          "0b101",
                                          "1_000",
                                          "１２",
                                          "12€",
                                          "1e4001",
                                          "1e-4001",
                                          "1e999999999",
                                          "1e-999999999",
                                          "1e99999999999999999999999999999999"};
  for (const auto& text : cases) EXPECT_EQ(parseDec(text), 0) << "text: [" << text << "]";
}

// The largest accepted exponent is 4000 in either direction, and 4001 already reads as zero.
// Leading zeros do not count towards it, so 0004000 is still 4000.
TEST(MoneyParseDec, ExponentBoundIsInclusive) {
  EXPECT_EQ(parseDec("1e4000"), pow10q(4000, false));
  EXPECT_EQ(parseDec("1e-4000"), pow10q(4000, true));
  EXPECT_EQ(parseDec("1e0004000"), pow10q(4000, false));
  // The bound applies to the written exponent; the mantissa's own digits may reach beyond it.
  EXPECT_EQ(parseDec("10e4000"), pow10q(4001, false));
}

TEST(MoneyParseDec, LongDigitRuns) {
  const std::string ones(500, '1');
  mpz_class want(ones, 10);
  EXPECT_EQ(parseDec(ones), mpq_class(want));
  EXPECT_EQ(parseDec("0." + ones), mpq_class(want) / pow10q(500, false));
  // Past the machine-word fast path: 0.1 followed by 79 zeros and a 1.
  const std::string tiny = "0.1" + std::string(79, '0') + "1";
  // The text has 1 + 79 + 1 = 81 decimals, so its value is 10^-1 + 10^-81. Losing the last digit
  // would leave exactly 0.1.
  EXPECT_EQ(parseDec(tiny), pow10q(1, true) + pow10q(81, true));
  EXPECT_EQ(parseDec(tiny + "000"), parseDec(tiny));
}

// This counts characters of the text and does not read a number: "1.5e3" gives 3 for "5e3", and
// "1.2.3" gives 3 for "2.3". Outer white space is ignored, and the euro sign counts as one
// although it takes three bytes in UTF-8.
TEST(MoneyDecScale, CountsCharactersAfterFirstPoint) {
  struct Case {
    std::string text;
    int want;
  };
  const std::vector<Case> cases = {
      {"100.50", 2}, {"7.", 0},     {"1.5e3", 3}, {"100", 0}, {"1.2.3", 3}, {" 1.25 ", 2},
      {"", 0},       {"abc.de", 2}, {".5", 1},    {"1.€", 1}, {"3/4", 0},   {"0.1000\t", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(decScale(c.text), c.want) << "text: [" << c.text << "]";
}

// Shared by the tests of fmtDec and roundHalfUp, so the printed text and the rounded value are
// held to the same expectations. x is read with parseDec and may be a fraction; a negative scale
// acts like 0.
struct RoundCase {
  const char* x;
  int scale;
  const char* text;
};

// Worked examples and edge cases of the one rounding rule: half away from zero.
const std::vector<RoundCase> kRoundCases = {
    {"2.005", 2, "2.01"},
    {"-2.005", 2, "-2.01"},
    {"0.125", 2, "0.13"},
    {"-0.004", 2, "0.00"},
    {"1/3", 4, "0.3333"},
    {"2/3", 2, "0.67"},
    {"2.5", 0, "3"},
    {"-2.5", 0, "-3"},
    {"1000", 2, "1000.00"},
    {"1234.5678", 3, "1234.568"},
    {"0", 2, "0.00"},
    {"0.005", 2, "0.01"},
    {"0.0049999", 2, "0.00"},
    {"12.5", 0, "13"},
    {"12.5", -3, "13"},
    {"-12.5", -1, "-13"},
    {"0.4", 0, "0"},
    {"-0.4", 0, "0"},
    {"-0.5", 0, "-1"},
    {"-2/3", 2, "-0.67"},
    {"5", 3, "5.000"},
    {"1e-3", 5, "0.00100"},
    {"-0.05", 1, "-0.1"},
    {"0.995", 2, "1.00"},
    {"999.9995", 3, "1000.000"},
    {"123456789012345678901234567890.125", 2, "123456789012345678901234567890.13"},
    {"1/7", 25, "0.1428571428571428571428571"},
};

// A value that rounds to zero prints without a minus sign: -0.004 at two decimals is 0.00. Missing
// decimals are padded, so 5 at scale 3 prints as 5.000.
TEST(MoneyFmtDec, RoundsHalfUpAndPrintsFixedDecimals) {
  for (const auto& c : kRoundCases) {
    EXPECT_EQ(fmtDec(parseDec(c.x), c.scale), c.text) << c.x << " at " << c.scale;
  }
}

// Unlike parseDec, this reports unreadable text as no value instead of zero, and it refuses
// amounts of 10^18 and above.
TEST(MoneyColumnText, ExactTwoDecimalTextOrNothing) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The limit applies after rounding: 999999999999999999.995 would round up to 10^18 and is
  // refused, while -999999999999999999.994 rounds back to .99 and fits.
  const std::vector<Case> cases = {
      {"9999999999999999.99", "9999999999999999.99"},
      {"12345678901234567", "12345678901234567.00"},
      {"999999999999999999.99", "999999999999999999.99"},
      {"-999999999999999999.994", "-999999999999999999.99"},
      {"999999999999999999.995", std::nullopt},
      {"1e18", std::nullopt},
      {"1e400", std::nullopt},
      {"0.125", "0.13"},
      {"-0.004", "0.00"},
      {"1e-5000", std::nullopt},  // beyond the exponent the reader takes
      {"0.30000000000000004", "0.30"},
      {"1.7e1", "17.00"},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(moneyColumnText(c.in), c.out) << c.in;
  }
}

// Floor goes towards minus infinity and not towards zero: -0.001 becomes -0.01, while its ceiling
// is 0.00 without a sign. Amounts already in whole cents are the same both ways.
TEST(MoneyCents, FloorAndCeilingToWholeCents) {
  struct Case {
    std::string x, floor, ceil;
  };
  const std::vector<Case> cases = {
      {"1000", "1000.00", "1000.00"}, {"999.999", "999.99", "1000.00"},
      {"1/3", "0.33", "0.34"},        {"-0.001", "-0.01", "0.00"},
      {"-2.5", "-2.50", "-2.50"},     {"9999999999999999.995", "9999999999999999.99", "10000000000000000.00"},
      {"0", "0.00", "0.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(centsFloor(parseDec(c.x)), c.floor) << c.x;
    EXPECT_EQ(centsCeil(parseDec(c.x)), c.ceil) << c.x;
  }
}

TEST(MoneyRoundHalfUp, AgreesWithPrintedTextAndStaysOnTheDecimalGrid) {
  for (const auto& c : kRoundCases) {
    const mpq_class r = roundHalfUp(parseDec(c.x), c.scale);
    EXPECT_EQ(r, parseDec(c.text)) << c.x << " at " << c.scale;
    // The scale is clamped at 0 first, because pow10q takes an unsigned exponent and a negative
    // scale would turn into a huge one.
    const mpz_class p = pow10q(c.scale > 0 ? c.scale : 0, false).get_num();
    // A rational with a given number of decimals has a reduced denominator that divides that power
    // of ten. Equality would be too strict: 999.9995 at scale 3 becomes 1000, whose denominator is
    // 1.
    EXPECT_TRUE(mpz_divisible_p(p.get_mpz_t(), r.get_den_mpz_t())) << c.x << " at " << c.scale;
  }
}

// A scale of -1 does not round to tens: 24.5 becomes 25 and not 20, the same as for scale 0.
TEST(MoneyRoundHalfUp, NegativeScaleRoundsToWholeNumber) {
  for (int scale : {0, -1, -5}) {
    EXPECT_EQ(roundHalfUp(rat("49/2"), scale), 25) << scale;
    EXPECT_EQ(roundHalfUp(rat("-49/2"), scale), -25) << scale;
    EXPECT_EQ(roundHalfUp(rat("123456/1000"), scale), 123) << scale;
  }
}

TEST(MoneyRoundHalfUp, ZeroResultHasNoSign) {
  const mpq_class r = roundHalfUp(rat("-1/1000"), 2);
  EXPECT_EQ(sgn(r), 0);
  EXPECT_EQ(fmtDec(r, 2), "0.00");
}

// Filters characters and ignores their meaning: the point and exponent of "1.2e3" vanish and leave
// 123, signs are lost, and leading zeros stay. Full-width digits are dropped because they are not
// ASCII.
TEST(MoneyDigitsOnly, KeepsAsciiDigitsInOrder) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"-12 months", "12"}, {"abc", ""},    {"", ""},
      {"1.2e3", "123"},     {"１２3", "3"}, {"+86 138-0013-8000", "8613800138000"},
      {"0042", "0042"},
  };
  for (const auto& c : cases) EXPECT_EQ(digitsOnly(c.text), c.want) << "text: [" << c.text << "]";
}

TEST(MoneyDecToDouble, NearestDoubleOfDecimalText) {
  // The correctly rounded reading of the decimal text is the nearest double by definition.
  const std::vector<std::string> texts = {
      "0.1",
      "1000.1",
      "-2.675",
      "123456.789",
      "0.30000000000000004",
      "9007199254740993",
      "9007199254740995",
      "-9007199254740993",
      "2.2250738585072011e-308",
      "4.9406564584124654e-324",
      "1.7976931348623157e308",
      "99999999999999.99",
      "1e23",
  };
  // The two large integers are ties: 9007199254740993 lies midway between ...992 and ...994 and
  // goes to ...992, while ...995 goes up to ...996, the neighbour with the even significand.
  for (const auto& t : texts) EXPECT_EQ(decToDouble(parseDec(t)), readDouble(t)) << t;
}

// Values outside the range of double do not fail: too large gives infinity and too small gives
// zero, both with the sign of the input. The sign of a zero has to be read with signbit, because
// -0.0 equals 0.0 in a comparison.
TEST(MoneyDecToDouble, RationalsAndRangeEnds) {
  EXPECT_EQ(decToDouble(rat("1/3")), 1.0 / 3.0);
  EXPECT_EQ(decToDouble(rat("-2/3")), -2.0 / 3.0);
  EXPECT_EQ(decToDouble(rat("10/7")), 10.0 / 7.0);
  EXPECT_EQ(decToDouble(mpq_class(0)), 0.0);
  EXPECT_FALSE(std::signbit(decToDouble(mpq_class(0))));
  EXPECT_EQ(decToDouble(parseDec("1e-400")), 0.0);
  EXPECT_TRUE(std::signbit(decToDouble(parseDec("-1e-400"))));
  EXPECT_EQ(decToDouble(parseDec("1e400")), std::numeric_limits<double>::infinity());
  EXPECT_EQ(decToDouble(parseDec("-1e400")), -std::numeric_limits<double>::infinity());
  // Truncation would land one step below the stored amount and miss a band starting at it.
  EXPECT_LT(parseDec("1000.1").get_d(), 1000.1);
  EXPECT_EQ(decToDouble(rat("10001/10")), 1000.1);
}

TEST(Dec2Format, TwoDecimalsCorrectlyRoundedTiesToEven) {
  struct Case {
    double value;
    const char* want;
  };
  // What counts is the double actually stored, not the literal: 0.125 is an exact tie and goes to
  // the even 0.12, while 0.375 goes to 0.38. A negative amount that rounds to zero keeps its sign,
  // but negative zero itself prints as 0.00, as do NaN and the infinities.
  const std::vector<Case> cases = {
      {12.5, "12.50"},
      {0, "0.00"},
      {-3, "-3.00"},
      {321.891, "321.89"},
      {1e6, "1000000.00"},
      {0.125, "0.12"},
      {0.375, "0.38"},
      {-0.125, "-0.12"},
      {2.675, "2.67"},  // stored just below 2.675
      {0.005, "0.01"},  // stored just above 0.005
      {0.015, "0.01"},  // stored just below 0.015
      {9999999999999.99, "9999999999999.99"},
      {-9999999999999.99, "-9999999999999.99"},
      {1e22, "10000000000000000000000.00"},
      {5e-324, "0.00"},
      {-0.001, "-0.00"},
      {-0.0, "0.00"},
      {std::numeric_limits<double>::quiet_NaN(), "0.00"},
      {std::numeric_limits<double>::infinity(), "0.00"},
      {-std::numeric_limits<double>::infinity(), "0.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDec2(c.value), c.want) << c.value;
  EXPECT_EQ(formatDec2(Dec2{12.5}), "12.50");
  // The largest double has 309 digits before the point, followed by the point and two decimals.
  // This catches a buffer sized for ordinary amounts.
  EXPECT_EQ(formatDec2(std::numeric_limits<double>::max()).size(), 309u + 3u);
}

TEST(Dec2Format, StoredTwoDecimalAmountsComeBackAsStored) {
  // Builds the expected text from whole cents with integer arithmetic, so no floating-point step
  // can hide an error. The sign is added separately because -5 / 100 is 0 in integers and would
  // lose it; -5 has to give -0.05.
  const auto check = [](std::int64_t c) {
    const std::int64_t mag = c < 0 ? -c : c;
    std::string text = (c < 0 ? "-" : "") + std::to_string(mag / 100) + ".";
    text += static_cast<char>('0' + mag % 100 / 10);
    text += static_cast<char>('0' + mag % 10);
    EXPECT_EQ(formatDec2(readDouble(text)), text);
  };
  for (std::int64_t c = -100'000; c <= 100'000; ++c) check(c);
  // Then cents spread over the rest of the range below 10^13, up to its very end.
  constexpr std::int64_t kTop = 999'999'999'999'999;
  // Growing by a quarter plus 13 crosses the range in roughly a hundred steps. The product c * 5
  // stays near 5 * 10^15 at most, far from overflowing 64 bits.
  for (std::int64_t c = 100'001; c < kTop; c = c * 5 / 4 + 13) {
    // kTop - c mirrors the samples: while c is small, it tests amounts just below the top.
    for (std::int64_t v : {c, -c, kTop - c}) check(v);
  }
  check(kTop);
  check(-kTop);
}

TEST(Dec2Parse, StrictJsonNumbers) {
  struct Case {
    std::string text;
    double want;
  };
  // A result too small for a double is accepted as zero and keeps its sign. A zero mantissa stays
  // zero whatever the exponent, even one too long for an integer type, so the exponent alone must
  // not cause a rejection.
  const std::vector<Case> cases = {
      {"12.5", 12.5},
      {" 12.5\n", 12.5},
      {"0", 0},
      {"-0", -0.0},
      {"1e2", 100},
      {"1E+2", 100},
      {"-1.5e-3", -0.0015},
      {"0.1", 0.1},
      {"10", 10},
      {"0e5", 0},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"0.0e99999999999", 0},
      {"0.1e-99999999999999999999", 0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    const auto v = parseJsonNumber(c.text);
    ASSERT_TRUE(v.has_value()) << "text: [" << c.text << "]";
    EXPECT_EQ(*v, c.want) << "text: [" << c.text << "]";
    // The comparison before this treats -0.0 and 0.0 as equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(*v), std::signbit(c.want)) << "text: [" << c.text << "]";
  }
}

TEST(Dec2Parse, RejectsWhatIsNotAJsonNumber) {
  // Several of these are fine for parseDec, such as a leading plus, leading zeros, "1." and ".5",
  // but JSON forbids them. Overflow is refused too: 1e400 gives no value here, while 1e-400 reads
  // as zero.
  const std::vector<std::string> cases = {
      "",        "  ",  "\"12.5\"", "null",      "true",
      "+1",      "01",  "00",       "-01",       "1.",
      ".5",      "-",   "-.5",      "1e",        "1e+",
      "0x10",    "NaN", "Infinity", "-Infinity", "1 2",
      "12.5abc", "1,5", "1e400",    "-1e400",    "0.1e99999999999999999999999",
      "１",
  };
  for (const auto& text : cases) EXPECT_FALSE(parseJsonNumber(text).has_value()) << "text: [" << text << "]";
}

}  // namespace
}  // namespace vemo
