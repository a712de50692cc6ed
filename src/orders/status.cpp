#include "orders/status.hpp"

#include <cmath>

#include "frame/db.hpp"
#include "frame/response.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/money.hpp"

namespace vemo {

namespace {

constexpr std::string_view kStatusRequired = "状态不能为空";
constexpr std::string_view kOrderNotFound = "订单不存在";
constexpr std::string_view kStatusUpdateFailed = "更新状态失败: ";
constexpr std::string_view kBatchIncomplete = "请先选择订单和新状态";
constexpr std::string_view kBadParams = "参数错误";
constexpr std::string_view kNoSuchPeriod = "该期还款计划不存在";
constexpr std::string_view kMarkFailed = "标记失败";

}  // namespace

StatusChange doUpdateStatus(const std::string& orderId, const std::string& code,
                            const std::optional<std::string>& content) {
  if (code.empty()) return {std::string(kStatusRequired), false};
  std::optional<wordsRow> words = findWords(code);
  try {
    bool found = withLockedOrder(orderId, OrderLock::MemberAndOrder, [&](LockedOrder& l) {
      Order& o = l.order;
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
    if (!found) return {std::string(kOrderNotFound), false};
  } catch (const DbError& e) {
    // The money and the order change together or not at all. The database's own text goes to the log
    // only: it tells a caller about tables, columns and values that are none of its business.
    logLine(std::string("order status update failed: ") + e.what());
    return {std::string(kStatusUpdateFailed) + std::string(kSysErrMsg), false};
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
  std::optional<PlanPeriod> plan;
  try {
    plan = findPlanPeriod(orderId, *periodNo);
  } catch (const DbError&) {
  }
  if (!plan) return writeResult(res, kRefusalCode, kNoSuchPeriod);
  try {
    if (plan->status != "1") markPlanRepaid(orderId, plan->id);
  } catch (const DbError&) {
    return writeResult(res, kRefusalCode, kMarkFailed);
  }
  writeResult(res, 0, "SUCCESS");
}

}  // namespace orders::status

}  // namespace vemo
