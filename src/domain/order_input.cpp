/*
 * Screens principal texts before they are stored, reading amounts exactly rather than through
 * floating point. The three checks are independent and keep no state; they differ in what they
 * hand back: the trimmed text, a yes or no, or an integer.
 */
#include "domain/order_input.hpp"

#include "platform/http.hpp"
#include "platform/money.hpp"
#include "platform/text.hpp"

namespace vemo {

namespace {

// Principals the columns and the exact display hold: below 10^13, at most ten decimals.
constexpr unsigned long kMaxAmountDigits = 13;
constexpr unsigned long kMaxAmountDecimals = 10;
// Column size of SUM_LOAN.
constexpr size_t kMaxAmountChars = 64;

}  // namespace

std::optional<std::string> applicationPrincipal(std::string_view text) {
  std::string_view trimmed = trimWhiteSpace(text);
  if (trimmed.size() > kMaxAmountChars) return std::nullopt;
  std::optional<mpq_class> value = readDec(trimmed);
  if (!value || *value <= 0) return std::nullopt;
  mpz_class limit, decimals;
  mpz_ui_pow_ui(limit.get_mpz_t(), 10, kMaxAmountDigits);
  mpz_ui_pow_ui(decimals.get_mpz_t(), 10, kMaxAmountDecimals);
  if (*value >= limit) return std::nullopt;
  // Scaling by 10^10 leaves denominator 1 only if ten decimals are enough: 3/4 becomes 7500000000
  // and passes, while 1/3 keeps denominator 3 and is refused.
  mpq_class scaled = *value * decimals;
  if (scaled.get_den() != 1) return std::nullopt;
  return std::string(trimmed);
}

bool validPrincipal(std::string_view text) {
  auto amount = readDec(text);
  return amount && fitsMoneyColumn(*amount);
}

std::optional<int64_t> wholePrincipal(const std::optional<std::string>& sumLoan) {
  std::string_view text = sumLoan ? trimWhiteSpace(*sumLoan) : std::string_view{};
  if (text.empty()) return 0;
  return parseInt64(text);
}

}  // namespace vemo
