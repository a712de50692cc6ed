#include "domain/order_input.hpp"
#include "orders/handlers.hpp"
#include "orders/store.hpp"
#include "orders/web_store.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

#include "domain/ids.hpp"
#include "frame/db.hpp"
#include "frame/guess_limit.hpp"
#include "frame/response.hpp"
#include "frame/session.hpp"
#include "members/store.hpp"
#include "members/web_member.hpp"
#include "platform/crypto.hpp"
#include "platform/money.hpp"
#include "platform/text.hpp"
#include "platform/timefmt.hpp"
#include "settings/channel.hpp"
#include "settings/system.hpp"

namespace vemo {

// ---- the member's loan application, orders, withdrawal and contracts ---------------------------------
// Every handler acts on the member of the session the pipeline attached (no second read of the session).

namespace orders::web {

constexpr std::string_view kSuccess = "SUCCESS";
constexpr std::string_view kAccountAbnormal = "账户异常，请联系客服！";
constexpr std::string_view kProfileIncomplete = "请先完善资料！";
constexpr std::string_view kLiveOrderExists = "您还有订单未处理完，不能重复申请！";
constexpr std::string_view kBadAmount = "借款金额不正确";
constexpr std::string_view kOrderFailed = "提交订单失败";
constexpr std::string_view kCannotWithdraw = "账户暂时不能提现";
constexpr std::string_view kWrongPin = "提现密码错误";
constexpr std::string_view kWithdrawFailed = "提现失败";
constexpr std::string_view kPinLocked = "提现密码错误次数过多，提现已锁定，";
constexpr std::string_view kSignFailed = "签约失败";
constexpr std::string_view kWithdrawingStatus = "6";
constexpr std::string_view kWithdrawingName = "提现中";
constexpr std::string_view kWithdrawingContent = "转账申请已提交，预计15分钟内到账，请耐心等待...";

constexpr std::string_view kNewOrderStatus = "1";
constexpr std::string_view kDrawCode = "318062";
constexpr std::string_view kInitialLoanRate = "0.6";
constexpr int kMoneyScale = 2;

// Column sizes of LOAN_DEADLINE and LOAN_PURPOSE.
constexpr size_t kMaxTermChars = 64;
constexpr size_t kMaxPurposeChars = 512;

bool unset(const std::optional<int64_t>& flag) {
  return flag.value_or(0) == 0;
}

// The application's refusals that depend on the member, in their order; none when it may apply.
std::optional<std::string_view> applicantRefusal(const std::optional<webMember>& m, int64_t liveOrders) {
  if (!m || !unset(m->Status) || !unset(m->Deleted)) return kAccountAbnormal;
  if (unset(m->IdInfo) || unset(m->BasicInfo) || unset(m->BankInfo)) return kProfileIncomplete;
  if (liveOrders > 0) return kLiveOrderExists;
  return std::nullopt;
}

struct ApplicationInput {
  std::optional<std::string> sumLoan;
  std::optional<std::string> loanDeadline;
  std::optional<int64_t> deadlineType;
  std::optional<int64_t> loanDeadlineDay;
  std::optional<std::string> loanPurpose;
};

bool fitsInt32(const std::optional<int64_t>& v) {
  return !v || (*v >= std::numeric_limits<int32_t>::min() && *v <= std::numeric_limits<int32_t>::max());
}

// Throws the refusal of a value the order columns cannot take, before anything is written. A day count
// is bounded like a day loan's term whatever the kind of loan, since a negative or huge one means nothing.
void refuseUnstorableInput(ApplicationInput& in) {
  std::optional<std::string> principal = in.sumLoan ? applicationPrincipal(*in.sumLoan) : std::nullopt;
  if (!principal) throw Refusal{kRefusalCode, std::string(kBadAmount)};
  in.sumLoan = std::move(principal);
  if (!fitsInt32(in.deadlineType)) throw Refusal{kRefusalCode, std::string(kParamInvalid)};
  if (in.loanDeadlineDay && (*in.loanDeadlineDay < 0 || *in.loanDeadlineDay > kMaxLoanDays)) {
    throw Refusal{kTermOutOfRangeCode, std::string(kTermOutOfRange)};
  }
  refuseLongText(in.loanDeadline, kMaxTermChars);
  refuseLongText(in.loanPurpose, kMaxPurposeChars);
}

Order buildNewOrder(const std::string& memberId, const webMember& m, const ApplicationInput& in) {
  const std::time_t now = nowSeconds();
  Order o;
  o.OrderId = newRecordId();
  o.Phone = memberId;
  o.Name = m.Name;
  o.LoanDeadline = in.loanDeadline;
  o.LoanDeadlineDay = in.loanDeadlineDay;
  o.LoanPurpose = in.loanPurpose;
  o.DeadlineType = in.deadlineType.value_or(kMonthLoan);
  o.SumLoan = in.sumLoan;
  o.SumLoanInit = in.sumLoan;
  o.CreateDate = timestamp(now);
  o.Wallet = "0.00";
  o.DrawCode = std::string(kDrawCode);
  o.BankCardUpdate = 0;
  o.SumLoanUpdate = 0;
  MemberBank bank = loadMemberBank(memberId);
  o.BankName = bank.name;
  o.BankCard = bank.card;
  o.BankCardInit = bank.card;
  o.LoanRate = std::string(kInitialLoanRate);
  checkLoanTerm(o);
  // Fee, total, instalment and dates, computed exactly from the principal and the term.
  priceNewOrder(o, storedLoanSettings(), now);
  o.Status = std::string(kNewOrderStatus);
  if (auto w = findWords(o.Status.value())) {
    o.StatusName = w->tipsName;
    o.StatusContent = w->loanOrderContent;
  }
  if (m.ChannelCode && !m.ChannelCode->empty()) {
    o.ChannelCode = m.ChannelCode;
    o.ChannelName = channelName(*m.ChannelCode);
  }
  return o;
}

enum class InsertOutcome { Stored, Refused, Failed };

// Stores the order unless, with the member row locked, the member may no longer apply: concurrent
// applications of one member queue on the lock, and the second finds the first one's order.
InsertOutcome storeOrderLocked(const std::string& memberId, const Order& order, std::string_view& refusal) {
  try {
    auto lease = db().acquire();
    readCommittedNext(*lease);
    Transaction tx(lease);
    auto m = readWebMember(&*lease, memberId, true);
    if (auto r = applicantRefusal(m, countLiveOrders(&*lease, memberId))) {
      refusal = *r;
      return InsertOutcome::Refused;
    }
    insertOrderSelective(*lease, order);
    tx.commit();
    return InsertOutcome::Stored;
  } catch (const DbError&) {
    return InsertOutcome::Failed;
  }
}

void handleApply(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string memberId = attrStr(req, "id");
  auto m = loadWebMember(memberId);
  if (auto r = applicantRefusal(m, m ? countLiveOrders(nullptr, memberId) : 0)) {
    return writeResult(res, kRefusalCode, *r);
  }
  if (!keysHaveKinds(body, {{"sumLoan", JsonKind::String},
                            {"loanDeadline", JsonKind::String},
                            {"deadlineType", JsonKind::Integer},
                            {"loanDeadlineDay", JsonKind::Integer},
                            {"loanPurpose", JsonKind::String}})) {
    return writeResult(res, kRefusalCode, kParamInvalid);
  }
  ApplicationInput in{body.str("sumLoan"), body.str("loanDeadline"), body.i64("deadlineType"),
                      body.i64("loanDeadlineDay"), body.str("loanPurpose")};
  refuseUnstorableInput(in);

  Order order = buildNewOrder(memberId, *m, in);
  std::string_view refusal;
  switch (storeOrderLocked(memberId, order, refusal)) {
    case InsertOutcome::Stored:
      break;
    case InsertOutcome::Refused:
      return writeResult(res, kRefusalCode, refusal);
    case InsertOutcome::Failed:
      return writeResult(res, kRefusalCode, kOrderFailed);
  }
  // Counted once the order exists; the relative update keeps simultaneous applications apart.
  if (order.ChannelCode) {
    try {
      channelCountApplication(*order.ChannelCode);
    } catch (const DbError&) {
    }
  }
  // The order stands without its plan when this fails: the plan is made when it is first viewed or rebuilt.
  try {
    ensurePlan(order);
  } catch (const DbError&) {
  } catch (const Refusal&) {
  }
  JsonWriter w;
  w.beginObject().field("orderId", order.OrderId).endObject();
  writeData(res, 0, kSuccess, w.str());
}

void handleOrderList(Request& req, Response& res) {
  writeData(res, 0, kSuccess, itemsWrapper(encodeList(memberOrders(nullptr, attrStr(req, "id")))));
}

// The request's `orderId`, the empty text when absent; a value of another JSON type is refused.
std::optional<std::string> orderIdOf(const Request& req) {
  JsonBody body(req.body);
  if (!keysHaveKinds(body, {{"orderId", JsonKind::String}})) return std::nullopt;
  return body.str("orderId").value_or("");
}

void handleOrderDetail(Request& req, Response& res) {
  auto orderId = orderIdOf(req);
  if (!orderId) return writeResult(res, kRefusalCode, kParamInvalid);
  std::string memberId = attrStr(req, "id");
  if (memberId.empty()) return writeData(res, 0, kSuccess);
  auto order = memberOrder(*orderId, memberId);
  writeData(res, 0, kSuccess, order ? encodeRecord(*order) : "null");
}

// Cancelled (status 1) and deleted accounts cannot withdraw; any other status can.
bool closedAccount(const std::optional<int64_t>& status, const std::optional<int64_t>& deleted) {
  return status.value_or(0) == 1 || deleted.value_or(0) == 1;
}

// Only a balance whose whole part is not 0 can be withdrawn: strictly between -1 and 1 is refused, a
// negative balance of -1 or below passes. Decided on the exact amount, not on a double.
bool withdrawable(const std::optional<std::string>& balance) {
  mpq_class b = abs(parseDec(balance.value_or("")));
  return b >= 1;
}

bool hasPin(const std::optional<std::string>& stored) {
  return stored && !trimWhiteSpace(*stored).empty();
}

// A bcrypt PIN is compared by bcrypt; an older stored PIN must be sent exactly as stored. Without a
// stored PIN the default PIN is the one to send.
bool pinAccepted(const std::optional<std::string>& stored, const std::optional<std::string>& given,
                 const std::optional<std::string>& defaultPin) {
  if (!given) return false;
  if (!hasPin(stored)) return defaultPin && *given == *defaultPin;
  return isBcryptHash(*stored) ? bcryptMatches(*given, *stored) : *given == *stored;
}

struct WithdrawalWords {
  std::string status, name, content;
};

WithdrawalWords withdrawalWords() {
  auto w = findWords(std::string(kWithdrawingStatus));
  if (!w) {
    return {std::string(kWithdrawingStatus), std::string(kWithdrawingName), std::string(kWithdrawingContent)};
  }
  return {w->tipsId, w->tipsName.value_or(""), w->loanOrderContent.value_or("")};
}

// Every live order of the member enters the withdrawal status. A failing update skips its order, except
// a deadlock, which has undone the whole transaction and must fail it.
void markOrdersWithdrawing(Connection& conn, const std::string& memberId, const WithdrawalWords& words) {
  std::vector<OrderInfo> orders;
  try {
    orders = memberOrders(&conn, memberId);
  } catch (const DbError& e) {
    if (e.code() == kErDeadlock) throw;
    return;
  }
  for (const auto& o : orders) {
    try {
      setOrderWithdrawing(conn, o.order.OrderId, words.status, words.name, words.content);
    } catch (const DbError& e) {
      if (e.code() == kErDeadlock) throw;
    }
  }
}

// What the PIN was checked with before the member row was locked.
struct PinCheck {
  std::optional<std::string> given;       // the request's PIN
  std::optional<std::string> defaultPin;  // the PIN of members without one
  std::optional<std::string> stored;      // the member's stored PIN it was checked against
};

// Moves the whole balance to the withdrawn amount and every live order to the withdrawal status, in one
// transaction holding the member row: of simultaneous withdrawals the first moves the money and the
// others find a zero balance. The refusal, when there is one.
std::optional<std::string_view> withdrawLocked(const std::string& memberId, const PinCheck& pin,
                                               const WithdrawalWords& words) {
  try {
    auto lease = db().acquire();
    readCommittedNext(*lease);
    Transaction tx(lease);
    MemberMoney locked;
    try {
      locked = lockMemberMoney(*lease, memberId);
    } catch (const DbError&) {
      return kCannotWithdraw;
    }
    if (closedAccount(locked.status, locked.deleted) || !withdrawable(locked.balance)) return kCannotWithdraw;
    // Checked again only when the PIN changed meanwhile (another first withdrawal stored the default, or
    // the back office set one).
    if (locked.pin != pin.stored && !pinAccepted(locked.pin, pin.given, pin.defaultPin)) return kWrongPin;
    mpq_class total = parseDec(locked.balance.value_or("")) + parseDec(locked.withdrawal.value_or(""));
    memberMoveBalance(*lease, memberId, fmtDec(total, kMoneyScale));
    markOrdersWithdrawing(*lease, memberId, words);
    tx.commit();
  } catch (const DbError&) {
    return kWithdrawFailed;
  }
  return std::nullopt;
}

void handleWithdrawal(Request& req, Response& res) {
  JsonBody body(req.body);
  if (!keysHaveKinds(body, {{"withdrawalPwd", JsonKind::String}})) {
    return writeResult(res, kRefusalCode, kParamInvalid);
  }
  const std::string memberId = attrStr(req, "id");
  auto m = loadWebMember(memberId);
  if (!m || closedAccount(m->Status, m->Deleted)) return writeResult(res, kRefusalCode, kCannotWithdraw);
  MemberMoney money;
  try {
    money = readMemberMoney(memberId);
  } catch (const DbError&) {
    return writeResult(res, kRefusalCode, kCannotWithdraw);
  }
  if (!withdrawable(money.balance)) return writeResult(res, kRefusalCode, kCannotWithdraw);

  PinCheck pin{body.str("withdrawalPwd"), systemGetValue(std::string(kKeyDefaultWithdrawalPwd)), money.pin};
  if (!pin.defaultPin) pin.defaultPin = initialWithdrawalPin();
  // The PIN is checked before the row is locked, so a slow bcrypt comparison holds no lock. A member
  // without a PIN gets the default PIN first, also when this attempt is refused.
  if (!hasPin(money.pin) && pin.defaultPin) {
    if (auto hash = bcryptHash(*pin.defaultPin)) {
      try {
        // Only over the blank PIN that was read: a PIN the back office sets meanwhile is never replaced.
        if (memberStoreFirstPin(memberId, *hash, money.pin)) pin.stored = hash;
      } catch (const DbError&) {
      }
    }
  }
  // Five wrong PINs lock the member's withdrawals for the window, the right PIN included. Without a
  // count that can be kept no PIN is checked.
  GuessAttempt attempt(kWithdrawalPinGuesses, memberId);
  if (attempt.state() == GuessAttempt::State::Unavailable) return writeSysErr(res);
  if (attempt.state() == GuessAttempt::State::Locked)
    return writeResult(res, kRefusalCode, std::string(kPinLocked) + retryAfterText());
  if (!pinAccepted(money.pin, pin.given, pin.defaultPin)) {
    attempt.failed();
    return writeResult(res, kRefusalCode, kWrongPin);
  }
  // The place is given back before the money moves, so simultaneous withdrawals with the right PIN
  // do not wait for each other's transactions here.
  attempt.succeeded();

  auto refusal = withdrawLocked(memberId, pin, withdrawalWords());
  // A PIN the back office changed meanwhile was checked once more, and was wrong.
  if (refusal == kWrongPin) countGuessFailure(kWithdrawalPinGuesses, memberId);
  if (refusal) return writeResult(res, kRefusalCode, *refusal);
  writeResult(res, 0, kSuccess);
}

void handleContractInfo(Request& req, Response& res) {
  auto orderId = orderIdOf(req);
  if (!orderId) return writeResult(res, kRefusalCode, kParamInvalid);
  std::string memberId = attrStr(req, "id");
  std::string data = "null";
  if (!memberId.empty()) {
    try {
      if (auto c = findOwnContract(*orderId, memberId)) {
        JsonWriter w;
        w.beginObject()
            .field("agreement", c->agreement)
            .field("orderId", c->orderId)
            .field("sign", c->sign)
            .field("status", c->status)
            .endObject();
        data = w.take();
      }
    } catch (const DbError&) {
      // An unreadable contract is shown as none.
    }
  }
  writeData(res, 0, kSuccess, data);
}

void handleContractSign(Request& req, Response& res) {
  auto orderId = orderIdOf(req);
  if (!orderId) return writeResult(res, kRefusalCode, kParamInvalid);
  std::string memberId = attrStr(req, "id");
  // Another member's order, or none, is signed by nobody and answered like a success.
  if (orderId->empty() || memberId.empty()) return writeResult(res, 0, kSuccess);
  try {
    signOwnContract(*orderId, memberId);
  } catch (const DbError&) {
    return writeResult(res, kRefusalCode, kSignFailed);
  }
  writeResult(res, 0, kSuccess);
}

}  // namespace orders::web

}  // namespace vemo
