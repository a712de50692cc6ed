#include "orders/status.hpp"

#include <cmath>

#include "frame/db.hpp"
#include "frame/response.hpp"
#include "members/store.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/money.hpp"

namespace vemo {

namespace orders::status {

constexpr std::string_view kSelectMemberBalForUpdate =
    "SELECT BALANCE, WITHDRAWAL FROM MEMBER_INFO WHERE ID=? FOR UPDATE";
constexpr std::string_view kLockOrder = "SELECT ORDER_ID FROM ORDER_INFO WHERE ORDER_ID=? FOR UPDATE";
// Reads inside the transaction see what was committed before the locks were granted.
constexpr std::string_view kReadCommitted = "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
constexpr std::string_view kSelectPlanPeriod =
    "SELECT ID, STATUS FROM ORDER_REPAY_PLAN WHERE ORDER_ID=? AND PERIOD_NO=?";
// The status test in the update keeps the first repay date when two marks of one instalment race.
constexpr std::string_view kMarkPlanRepaid =
    "UPDATE ORDER_REPAY_PLAN SET STATUS=1, REPAY_DATE=NOW() WHERE ID=? AND (STATUS IS NULL OR STATUS<>1)";

constexpr int kLockAttempts = 3;

constexpr std::string_view kStatusRequired = "状态不能为空";
constexpr std::string_view kOrderNotFound = "订单不存在";
constexpr std::string_view kStatusUpdateFailed = "更新状态失败: ";
constexpr std::string_view kBatchIncomplete = "请先选择订单和新状态";
constexpr std::string_view kBadParams = "参数错误";
constexpr std::string_view kNoSuchPeriod = "该期还款计划不存在";
constexpr std::string_view kMarkFailed = "标记失败";

struct OrderNotLoaded {};

struct Locked {
  LockedOrder row;
  bool samePhone;  // false when the order moved to another member between the first look and the lock
};

// Locks the member (when asked) and then the order, and loads the order. Throws OrderNotLoaded when
// there is no such order.
Locked lockOrder(Connection& conn, const std::string& orderId, OrderLock lock) {
  std::optional<std::string> phone;
  if (lock == OrderLock::MemberAndOrder) phone = loadOrder(conn, orderId).Phone;
  std::optional<memberBal> money;
  if (phone && !phone->empty()) money = loadMemberBal(conn, *phone);
  if (conn.query(kLockOrder, {orderId}).empty()) throw OrderNotLoaded{};
  OrderRow order = loadOrder(conn, orderId);
  bool samePhone = lock == OrderLock::OrderOnly || order.Phone == phone;
  return {LockedOrder{conn, std::move(order), std::move(money)}, samePhone};
}

}  // namespace orders::status

bool withLockedOrder(const std::string& orderId, OrderLock lock,
                     const std::function<void(LockedOrder&)>& change) {
  auto lease = db().acquire();
  for (int attempt = 1;; ++attempt) {
    lease->exec(orders::status::kReadCommitted, {});
    Transaction tx(lease);
    std::optional<orders::status::Locked> locked;
    try {
      locked.emplace(orders::status::lockOrder(*lease, orderId, lock));
    } catch (const orders::status::OrderNotLoaded&) {
      return false;
    } catch (const DbError& e) {
      if ((e.code() == kErDeadlock || e.code() == kErLockWaitTimeout) &&
          attempt < orders::status::kLockAttempts)
        continue;
      return false;
    }
    if (!locked->samePhone) {
      if (attempt < orders::status::kLockAttempts) continue;
      return false;
    }
    change(locked->row);
    tx.commit();
    return true;
  }
}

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
    mpq_class left = b - principal;
    m.after = {left < 0 ? mpq_class(0) : left, principal};
  } else if (w > 0) {
    m.after = {b + w, 0};
  } else {
    m.after = before;
  }
  return m;
}

mpq_class orderPrincipal(const std::optional<std::string>& sumLoan) {
  return sumLoan ? parseDec(*sumLoan) : mpq_class(0);
}

std::optional<memberBal> loadMemberBal(Connection& conn, const std::string& memberId) {
  auto rows = conn.query(orders::status::kSelectMemberBalForUpdate, {memberId});
  if (rows.empty()) return std::nullopt;
  return memberBal{parseDec(rows[0].text(0)), parseDec(rows[0].text(1))};
}

void saveMemberBal(Connection& conn, const std::string& memberId, const memberBal& bal) {
  if (!fitsMoneyColumn(bal.balance) || !fitsMoneyColumn(bal.withdrawal)) {
    throw DbError("amount out of range for the member's money");
  }
  memberSetMoney(conn, memberId, fmtDec(bal.balance, 2), fmtDec(bal.withdrawal, 2));
}

StatusChange doUpdateStatus(const std::string& orderId, const std::string& code,
                            const std::optional<std::string>& content) {
  if (code.empty()) return {std::string(orders::status::kStatusRequired), false};
  std::optional<wordsRow> words = findWords(code);
  try {
    bool found = withLockedOrder(orderId, OrderLock::MemberAndOrder, [&](LockedOrder& l) {
      OrderRow& o = l.order;
      // The status the order already has moves no money: a double click, a retried request or an ID
      // listed twice in a batch credits or books the principal once. The order row is locked, so of
      // simultaneous identical changes only the first one sees another status.
      const bool sameStatus = o.Status == code;
      o.Status = code;
      o.StatusName = words ? words->tipsName : std::optional<std::string>("");
      o.StatusContent = words ? words->loanOrderContent : std::optional<std::string>("");
      if (content && !content->empty()) o.StatusContent = content;
      if (l.money && !sameStatus) {
        StatusMoney m = statusMoneyEffect(code, *l.money, orderPrincipal(o.SumLoan));
        if (m.everApproved) o.EverApproved = 1;
        saveMemberBal(l.conn, *o.Phone, m.after);
      }
      saveOrder(l.conn, o);
    });
    if (!found) return {std::string(orders::status::kOrderNotFound), false};
  } catch (const DbError& e) {
    // The money and the order change together or not at all. The database's own text goes to the log
    // only: it tells a caller about tables, columns and values that are none of its business.
    logLine(std::string("order status update failed: ") + e.what());
    return {std::string(orders::status::kStatusUpdateFailed) + std::string(kSysErrMsg), false};
  }
  return {"", true};
}

std::string batchStatusCode(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    mpz_class whole(std::trunc(v.get<double>()));
    return whole.get_str();
  }
  return std::string(trimBlanks(encodeJson(v)));
}

namespace orders::status {

void handleUpdateStatus(Request& req, Response& res) {
  JsonBody body(req.body);
  StatusChange r = doUpdateStatus(body.str("orderId").value_or(""), body.str("status").value_or(""),
                                  body.str("statusContent"));
  if (!r.ok) return writeResult(res, kRefusalCode, r.msg);
  writeResult(res, 0, "SUCCESS");
}

// The order IDs of a batch: a list of strings, or nothing when the key is absent or of another shape.
std::optional<std::vector<std::string>> batchOrderIds(const ordered_json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::nullopt;
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

void handleBatchUpdateStatus(Request& req, Response& res) {
  JsonBody body(req.body);
  auto ids = batchOrderIds(body.find("orderIds"));
  const ordered_json* status = body.find("status");
  if (!ids || ids->empty() || !status || status->is_null())
    return writeResult(res, kRefusalCode, kBatchIncomplete);
  const std::string code = batchStatusCode(*status);

  // Each order changes on its own: a failure leaves the others as they are.
  JsonWriter failed;
  failed.beginArray();
  int64_t failures = 0;
  int64_t successes = 0;
  for (const auto& id : *ids) {
    StatusChange r = doUpdateStatus(id, code, std::nullopt);
    if (r.ok) {
      ++successes;
      continue;
    }
    ++failures;
    failed.beginObject().field("msg", r.msg).field("orderId", id).endObject();
  }
  failed.endArray();
  JsonWriter data;
  data.beginObject()
      .key("failed")
      .raw(failed.str())
      .field("failedCount", failures)
      .field("successCount", successes)
      .endObject();
  writeData(res, 0, "SUCCESS", data.str());
}

void handleMarkRepaid(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string orderId = body.str("orderId").value_or("");
  std::optional<int64_t> periodNo = body.i64("periodNo");
  if (orderId.empty() || !periodNo || *periodNo < 1) return writeResult(res, kRefusalCode, kBadParams);
  std::optional<Row> plan;
  try {
    plan = db().queryOne(kSelectPlanPeriod, {orderId, *periodNo});
  } catch (const DbError&) {
  }
  if (!plan) return writeResult(res, kRefusalCode, kNoSuchPeriod);
  try {
    if (plan->str(1) != "1") db().exec(kMarkPlanRepaid, {plan->required(0)});
  } catch (const DbError&) {
    return writeResult(res, kRefusalCode, kMarkFailed);
  }
  writeResult(res, 0, "SUCCESS");
}

}  // namespace orders::status

}  // namespace vemo
