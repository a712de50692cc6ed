/*
 * Works out what a status code does to a member's balance and withdrawn amount, in exact
 * fractions. loadMemberBal locks and reads the row, statusMoneyEffect derives the new amounts
 * without touching the database, and saveMemberBal writes them with two decimals. Load and save
 * belong in one transaction, or the lock ends before the write.
 */
#include "order_status.hpp"

#include <cmath>

#include "platform/http.hpp"
#include "platform/money.hpp"

namespace vemo {

namespace {

constexpr std::string_view kSelectMemberBalForUpdate =
    "SELECT BALANCE, WITHDRAWAL FROM MEMBER_INFO WHERE ID=? FOR UPDATE";
constexpr std::string_view kUpdateMemberBal = "UPDATE MEMBER_INFO SET BALANCE=?, WITHDRAWAL=? WHERE ID=?";

}  // namespace

StatusMoney statusMoneyEffect(std::string_view code, const memberBal& before, const mpq_class& principal) {
  const mpq_class& b = before.balance;
  const mpq_class& w = before.withdrawal;
  StatusMoney m;
  if (code == "1" || code == "3") {
    m.after = {0, 0};
  } else if (code == "2") {
    // A negative withdrawn amount is dropped, not added back.
    m.after = {w > 0 ? mpq_class(b + w + principal) : mpq_class(b + principal), 0};
    m.everApproved = true;
  } else if (code == "6") {
    // Balance 100 with principal 300 ends as 0 and 300: the balance stops at zero, and the earlier
    // withdrawn amount is replaced.
    mpq_class left = b - principal;
    m.after = {left < 0 ? mpq_class(0) : left, principal};
  } else if (w > 0) {
    // Any other code returns the withdrawn amount: 100 and 300 become 400 and 0.
    m.after = {b + w, 0};
  } else {
    m.after = before;
  }
  return m;
}

mpq_class orderPrincipal(const std::optional<std::string>& sumLoan) {
  return sumLoan ? parseDec(*sumLoan) : mpq_class(0);
}

bool fitsMoneyColumn(const mpq_class& amount) {
  static const mpq_class kLimit("1000000000000000000");  // 10^18: DECIMAL(20,2) holds 18 integer digits
  // Rounded before the comparison, since 999999999999999999.995 is below the limit but rounds up
  // to it.
  mpq_class cents = roundHalfUp(amount, 2);
  return cents < kLimit && cents > -kLimit;
}

std::optional<memberBal> loadMemberBal(Connection& conn, const std::string& memberId) {
  auto rows = conn.query(kSelectMemberBalForUpdate, {memberId});
  if (rows.empty()) return std::nullopt;
  return memberBal{parseDec(rows[0].text(0)), parseDec(rows[0].text(1))};
}

void saveMemberBal(Connection& conn, const std::string& memberId, const memberBal& bal) {
  // Both amounts are checked first, so a refused one leaves the row unchanged.
  if (!fitsMoneyColumn(bal.balance) || !fitsMoneyColumn(bal.withdrawal)) {
    throw DbError("amount out of range for the member's money");
  }
  conn.exec(kUpdateMemberBal, {fmtDec(bal.balance, 2), fmtDec(bal.withdrawal, 2), memberId});
}

std::string batchStatusCode(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    // The fraction is cut off, not rounded: 2.9 gives "2".
    mpz_class whole(std::trunc(v.get<double>()));
    return whole.get_str();
  }
  return std::string(trimBlanks(encodeJson(v)));
}

}  // namespace vemo
