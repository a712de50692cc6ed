#include "frame/config.hpp"
#include "frame/db.hpp"
#include "frame/response.hpp"
#include "frame/router.hpp"
#include "platform/log.hpp"
#include "settings/handlers.hpp"
#include "settings/system.hpp"

namespace vemo {

namespace settings::globals {

constexpr std::string_view kSelectIpRecords =
    "SELECT ID, IP_ADDRESS, MEMBER_ID, REGISTER_TIME FROM IP_REGISTER_RECORD ORDER BY REGISTER_TIME DESC";
constexpr std::string_view kDeleteIpRecord = "DELETE FROM IP_REGISTER_RECORD WHERE ID=?";

constexpr std::string_view kPinFormatMsg = "提现密码必须是6位数字";

struct IpRegisterRecordRow {
  std::string id;
  std::optional<std::string> ipAddress;
  std::optional<std::string> memberId;
  std::optional<std::string> registerTime;
};

void writeJson(JsonWriter& w, const IpRegisterRecordRow& r) {
  w.beginObject();
  w.field("id", r.id);
  w.field("ipAddress", r.ipAddress);
  w.field("memberId", r.memberId);
  w.field("registerTime", r.registerTime);
  w.endObject();
}

IpRegisterRecordRow ipRegisterRecordFrom(const Row& row) {
  return {row.required(0), row.str(1), row.str(2), row.time(3)};
}

void handleGlobalInfo(Request&, Response& res) {
  // The stored PIN is shown as it is, an empty text included; only a missing key falls back.
  std::string pin = systemGetValue(std::string(kKeyDefaultWithdrawalPwd))
                        .value_or(initialWithdrawalPin().value_or(std::string()));
  auto enabled = systemGetValue(std::string(kKeyIpRegisterLimitEnabled));
  JsonWriter w;
  w.beginObject();
  w.field("defaultWithdrawalPwd", pin);
  w.field("ipRegisterLimitDays",
          systemGetInt(std::string(kKeyIpRegisterLimitDays), kDefaultIpRegisterLimitDays));
  w.field("ipRegisterLimitEnabled", enabled && *enabled == "1");
  w.endObject();
  writeData(res, 0, "SUCCESS", w.str());
}

void handleGlobalUpdate(Request& req, Response& res) {
  JsonBody body(req.body);
  auto pin = body.str("defaultWithdrawalPwd");
  auto enabled = body.boolean("ipRegisterLimitEnabled");
  auto days = body.i64("ipRegisterLimitDays");
  // A malformed PIN refuses the whole request before anything is stored.
  if (pin && !pin->empty()) {
    if (!isSixDigitPin(*pin)) return writeResult(res, 500, kPinFormatMsg);
    systemUpsert(std::string(kKeyDefaultWithdrawalPwd), *pin, std::string(kDescDefaultWithdrawalPwd));
  }
  if (enabled)
    systemUpsert(std::string(kKeyIpRegisterLimitEnabled), *enabled ? "1" : "0",
                 std::string(kDescIpRegisterLimitEnabled));
  if (days && *days >= 0)
    systemUpsert(std::string(kKeyIpRegisterLimitDays), std::to_string(*days),
                 std::string(kDescIpRegisterLimitDays));
  writeResult(res, 0, "SUCCESS");
}

void handleIpRecords(Request&, Response& res) {
  std::vector<IpRegisterRecordRow> items;
  for (const Row& row : db().query(kSelectIpRecords)) items.push_back(ipRegisterRecordFrom(row));
  writeData(res, 0, "SUCCESS", itemsWrapper(encodeList(items)));
}

void handleIpRecordDelete(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string id = body.str("id").value_or("");
  if (!id.empty()) db().exec(kDeleteIpRecord, {id});
  writeResult(res, 0, "SUCCESS");
}

}  // namespace settings::globals

}  // namespace vemo
