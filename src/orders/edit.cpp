#include "orders/edit.hpp"

#include <map>

#include "domain/order_input.hpp"
#include "frame/db.hpp"
#include "frame/response.hpp"
#include "members/store.hpp"
#include "members/web_member.hpp"
#include "orders/store.hpp"
#include "platform/http.hpp"
#include "platform/money.hpp"

namespace vemo {

namespace {

constexpr int kEditAttempts = 3;

constexpr std::string_view kUpdateFailed = "更新失败";
constexpr std::string_view kDeleteFailed = "删除失败";
constexpr std::string_view kSameCard = "修改卡号与原卡号相同";
constexpr std::string_view kCardFailed = "修改卡号失败";
constexpr std::string_view kOrderNotFound = "订单不存在";
constexpr std::string_view kBadAmount = "借款金额格式错误";
constexpr std::string_view kPrincipalOutOfRange = "借款金额超出范围";
constexpr std::string_view kAmountFailed = "修改金额失败";
constexpr std::string_view kEditFailed = "修改失败";
constexpr std::string_view kBadTerm = "借款期限格式错误";
constexpr std::string_view kMemberIdRequired = "用户ID不能为空";
constexpr std::string_view kNoMember = "用户不存在";
constexpr std::string_view kBadWithdrawal = "提现金额格式错误";

[[noreturn]] void refuse(std::string_view msg) {
  throw Refusal{kRefusalCode, std::string(msg)};
}

bool blank(const std::optional<std::string>& s) {
  return !s || trimWhiteSpace(*s).empty();
}

// The integer of a term's digits; nothing when it has none or they exceed the 64-bit range.
std::optional<int64_t> termDigits(std::string_view text) {
  std::string digits = digitsOnly(text);
  if (digits.empty()) return std::nullopt;
  return parseInt64(digits);
}

// The digits of a term the request gives; nothing when it gives none (absent or blank). A given term
// without usable digits is refused.
std::optional<int64_t> givenTerm(const std::optional<std::string>& loanDeadline) {
  if (blank(loanDeadline)) return std::nullopt;
  auto term = termDigits(*loanDeadline);
  if (!term) refuse(kBadTerm);
  return term;
}

// A side step whose failure the edit ignores. A deadlock has already rolled the whole transaction back,
// so that one fails the edit instead of being answered as a success.
template <class F>
void sideStep(F&& step) {
  try {
    step();
  } catch (const DbError& e) {
    if (e.code() == kErDeadlock) throw;
  }
}

}  // namespace

void applyTermEdit(Order& o, const TermEdit& e) {
  const std::optional<int64_t> term = givenTerm(e.loanDeadline);
  const int64_t a = term.value_or(0);
  if (e.deadlineType) {
    o.DeadlineType = *e.deadlineType;
    if (*e.deadlineType == 2) {
      int64_t days = a >= 1 ? a : 7;
      if (!blank(e.loanDeadlineDay)) {
        if (auto d = termDigits(trimWhiteSpace(*e.loanDeadlineDay))) days = *d;
      }
      o.LoanDeadline = std::to_string(days);
      o.LoanDeadlineDay = days;
    } else if (a >= 1) {
      // Any other kind is a month loan: it takes the digits of the term, as the principal and term edit
      // does for type 1. Without a term the stored one stays.
      o.LoanDeadline = std::to_string(a);
    }
    return;
  }
  if (a == 7 || a == 14) {
    o.DeadlineType = 2;
    o.LoanDeadline = std::to_string(a);
    o.LoanDeadlineDay = a;
    return;
  }
  // Without a term there is nothing to apply: the order is recomputed on its stored term rather than as
  // a one-month (or zero-day) loan.
  if (!term) return;
  if (o.DeadlineType == 2) {
    o.LoanDeadlineDay = a;
  } else {
    o.LoanDeadline = e.loanDeadline;
  }
}

void applyLoanInfoEdit(Order& o, const LoanInfoEdit& e) {
  if (!blank(e.sumLoan)) {
    if (!validPrincipal(*e.sumLoan)) refuse(kBadAmount);
  }
  const std::optional<int64_t> term = givenTerm(e.loanDeadline);
  if (!blank(e.sumLoan)) o.SumLoan = std::string(trimWhiteSpace(*e.sumLoan));
  if (!term) return;
  const std::string v = std::to_string(*term);
  if (e.deadlineType == 2) {
    o.DeadlineType = 2;
    o.LoanDeadline = v;
    o.LoanDeadlineDay = *term;
  } else if (e.deadlineType == 1) {
    o.DeadlineType = 1;
    o.LoanDeadline = v;
  } else if (o.DeadlineType == 2) {
    o.LoanDeadlineDay = *term;
    o.LoanDeadline = v;
  } else {
    o.LoanDeadline = std::string(trimWhiteSpace(*e.loanDeadline));
  }
}

namespace orders::edit {

// The loan settings a recalculation reads, read once before the order is locked. Inside the
// transaction the request already holds a pooled connection; reading the settings through the pool
// there could wait forever once every connection is held by such a request.
class SettingsMemo {
 public:
  // Reads through the pool and remembers the answers.
  LoanSettings reading() {
    return {[this](const std::string& term) { return rates_[term] = loanFeeRateRaw(term); },
            [this](const mpq_class& principal) { return bands_[principal] = findDayLoanFee(principal); }};
  }
  // Answers from what was read; a look-up that was not read marks the memo stale.
  LoanSettings remembered() {
    return {[this](const std::string& term) { return find(rates_, term); },
            [this](const mpq_class& principal) { return find(bands_, principal); }};
  }
  bool stale() const { return stale_; }

 private:
  template <class Map, class Key>
  typename Map::mapped_type find(const Map& map, const Key& key) {
    auto it = map.find(key);
    if (it != map.end()) return it->second;
    stale_ = true;
    return {};
  }
  std::map<std::string, FeeRate> rates_;
  std::map<mpq_class, DayLoanFee> bands_;
  bool stale_ = false;
};

struct StaleSettings {};

enum class Terms { Recompute, Keep };

// Loads the order under its lock, lets `edit` change it, recomputes its terms (unless they are kept),
// saves it and rebuilds its plan, all in one transaction. A failed rebuild is undone alone (the
// savepoint) and the edit stands. A first pass over the unlocked order reads the settings (and refuses a
// bad edit before any lock); should the locked order need others, because it changed in between, the
// edit starts over.
void editAndRebuild(const std::string& orderId, const std::function<void(Order&)>& edit,
                    Terms terms = Terms::Recompute) {
  for (int attempt = 1;; ++attempt) {
    SettingsMemo settings;
    Order preview;
    try {
      preview = loadOrder(orderId);
    } catch (const DbError&) {
      refuse(kOrderNotFound);
    }
    edit(preview);
    if (terms == Terms::Recompute) recalcLoanInfo(preview, settings.reading());
    try {
      bool found = withLockedOrder(orderId, OrderLock::OrderOnly, [&](LockedOrder& l) {
        edit(l.order);
        if (terms == Terms::Recompute) recalcLoanInfo(l.order, settings.remembered());
        if (settings.stale()) throw StaleSettings{};
        try {
          saveOrder(l.conn, l.order);
        } catch (const DbError&) {
          refuse(kEditFailed);
        }
        planSavepoint(l.conn);
        try {
          rebuildPlan(l.conn, l.order);
        } catch (const DbError& e) {
          if (e.code() == kErDeadlock) throw;
          rollbackToPlanSavepoint(l.conn);
        } catch (const Refusal&) {
          rollbackToPlanSavepoint(l.conn);
        }
      });
      if (!found) refuse(kOrderNotFound);
      return;
    } catch (const StaleSettings&) {
      if (attempt == kEditAttempts) refuse(kEditFailed);
    }
  }
}

// Loads the order under its lock, lets `edit` change it and saves it.
void editAndSave(const std::string& orderId, const std::function<void(Order&)>& edit) {
  bool found = withLockedOrder(orderId, OrderLock::OrderOnly, [&](LockedOrder& l) {
    edit(l.order);
    try {
      saveOrder(l.conn, l.order);
    } catch (const DbError&) {
      refuse(kEditFailed);
    }
  });
  if (!found) refuse(kOrderNotFound);
}

void answerOk(Response& res) {
  writeResult(res, 0, "SUCCESS");
}

// Writes the fields of a generic update or deletion. A `wallet` that is not a number cuts the body
// short; rather than writing only the fields before it, the whole edit is refused.
Order applyFields(const std::string& bodyText, bool deleting, std::string_view failure) {
  JsonBody body = orderEditBody(bodyText);
  Order in = orderFromEdit(body);
  if (!body.complete() && !in.OrderId.empty()) refuse(failure);
  if (deleting) in.Deleted = 1;
  if (in.Status == "2") in.EverApproved = 1;
  // Written exactly as sent; an amount the column cannot hold is refused, not cut.
  if (in.Wallet) {
    in.Wallet = moneyColumnText(*in.Wallet);
    if (!in.Wallet) refuse(failure);
  }
  try {
    saveOrder(in);
  } catch (const DbError&) {
    refuse(failure);
  }
  return in;
}

void handleUpdate(Request& req, Response& res) {
  applyFields(req.body, false, kUpdateFailed);
  answerOk(res);
}

void handleDelete(Request& req, Response& res) {
  Order in = applyFields(req.body, true, kDeleteFailed);
  if (!in.OrderId.empty()) {
    try {
      deletePlan(in.OrderId);
    } catch (const DbError&) {
    }
  }
  answerOk(res);
}

void handleUpdateBankCard(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string orderId = body.str("orderId").value_or("");
  std::optional<std::string> card = body.str("bankCard");
  if (orderId.empty() || !card) return answerOk(res);
  // An order that cannot be loaded is answered as a success without any change.
  withLockedOrder(orderId, OrderLock::OrderOnly, [&](LockedOrder& l) {
    Order& o = l.order;
    const std::string old = o.BankCard.value_or("");
    if (*card == old) refuse(kSameCard);
    o.BankCard = card;
    try {
      saveOrder(l.conn, o);
    } catch (const DbError&) {
      refuse(kCardFailed);
    }
    if (o.Phone && !o.Phone->empty()) sideStep([&] { memberSetDetailBankCard(l.conn, *o.Phone, *card); });
    if (old.empty()) return;
    sideStep([&] { replaceInAgreement(l.conn, orderId, old, *card); });
  });
  answerOk(res);
}

// A non-negative whole amount of the amount edit: 0 when absent, refused when of another type or sign.
int64_t amountParam(const JsonBody& body, std::string_view key) {
  const ordered_json* v = body.find(key);
  if (!v || v->is_null()) return 0;
  auto amount = body.i64(key);
  if (!amount || *amount < 0) refuse(kBadAmount);
  return *amount;
}

void handleUpdateAmount(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string orderId = body.str("orderId").value_or("");
  if (orderId.empty()) refuse(kOrderNotFound);
  const int64_t add = amountParam(body, "sumLoanAdd");
  const int64_t del = amountParam(body, "sumLoanDel");
  bool found = withLockedOrder(orderId, OrderLock::MemberAndOrder, [&](LockedOrder& l) {
    Order& o = l.order;
    auto base = wholePrincipal(o.SumLoan);
    if (!base) refuse(kBadAmount);
    const mpq_class n(mpz_class(*base) + add - del);
    if (!fitsMoneyColumn(n)) refuse(kPrincipalOutOfRange);
    o.SumLoan = n.get_num().get_str();
    o.SumLoanUpdate = 1;
    // The order and the member's money are written together or not at all.
    try {
      saveOrder(l.conn, o);
      if (l.money) saveMemberBal(l.conn, *o.Phone, amountEditMoney(o.Status, n));
    } catch (const DbError&) {
      refuse(kAmountFailed);
    }
  });
  if (!found) refuse(kOrderNotFound);
  answerOk(res);
}

void handleUpdateName(Request& req, Response& res) {
  JsonBody body(req.body);
  std::optional<std::string> name = body.str("name");
  editAndSave(body.str("orderId").value_or(""), [&](Order& o) { o.Name = name; });
  answerOk(res);
}

void handleUpdatePhone(Request& req, Response& res) {
  JsonBody body(req.body);
  std::optional<std::string> phone = body.str("phone");
  editAndSave(body.str("orderId").value_or(""), [&](Order& o) { o.Phone = phone; });
  answerOk(res);
}

void handleUpdateSumLoan(Request& req, Response& res) {
  JsonBody body(req.body);
  std::optional<std::string> sumLoan = body.str("sumLoan");
  const std::string orderId = body.str("orderId").value_or("");
  // Absent or blank, the terms are not priced again: the stored values are written back and the plan
  // rebuilt from the stored repayment amount and instalment.
  if (blank(sumLoan)) {
    editAndRebuild(
        orderId, [](Order&) {}, Terms::Keep);
    return answerOk(res);
  }
  editAndRebuild(orderId, [&](Order& o) {
    // A principal sent must be an amount, so that an unreadable text never replaces the principal.
    if (!validPrincipal(*sumLoan)) refuse(kBadAmount);
    o.SumLoan = sumLoan;
  });
  answerOk(res);
}

void handleUpdateLoanDeadline(Request& req, Response& res) {
  JsonBody body(req.body);
  TermEdit edit{body.str("loanDeadline"), body.i64("deadlineType"), body.str("loanDeadlineDay")};
  editAndRebuild(body.str("orderId").value_or(""), [&](Order& o) { applyTermEdit(o, edit); });
  answerOk(res);
}

void handleUpdateLoanInfo(Request& req, Response& res) {
  JsonBody body(req.body);
  LoanInfoEdit edit{body.str("sumLoan"), body.str("loanDeadline"), body.i64("deadlineType")};
  editAndRebuild(body.str("orderId").value_or(""), [&](Order& o) { applyLoanInfoEdit(o, edit); });
  answerOk(res);
}

void handleUpdateWithdrawal(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string id = body.str("id").value_or("");
  if (id.empty()) refuse(kMemberIdRequired);
  auto lease = db().acquire();
  Transaction tx(lease);
  try {
    if (!lockMemberRow(*lease, id)) refuse(kNoMember);
  } catch (const DbError&) {
    refuse(kNoMember);
  }
  // The withdrawn amount is money: an absent, unreadable or oversized amount is refused rather than
  // written as 0.00 or cut to the column. A negative one is kept: the status changes define what a
  // negative withdrawn amount does.
  std::optional<std::string> text = body.str("withdrawal");
  std::optional<mpq_class> amount = text ? readDec(*text) : std::nullopt;
  if (!amount || !fitsMoneyColumn(*amount)) refuse(kBadWithdrawal);
  try {
    memberSetWithdrawal(*lease, id, fmtDec(*amount, 2));
    tx.commit();
  } catch (const DbError&) {
    refuse(kEditFailed);
  }
  answerOk(res);
}

}  // namespace orders::edit

}  // namespace vemo
