#include "frame/config.hpp"
#include "frame/db.hpp"
#include "frame/response.hpp"
#include "frame/router.hpp"
#include "platform/log.hpp"
#include "settings/handlers.hpp"
#include "settings/system.hpp"

namespace vemo {

namespace settings::globals {

constexpr std::string_view kPinFormatMsg = "提现密码必须是6位数字";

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
  if (pin && !pin->empty() && !isSixDigitPin(*pin)) return writeResult(res, 500, kPinFormatMsg);
  // The settings are stored together or not at all; a failure answers 8000 (the route's DbError).
  auto lease = db().acquire();
  Transaction tx(lease);
  if (pin && !pin->empty())
    systemUpsert(*lease, std::string(kKeyDefaultWithdrawalPwd), *pin, std::string(kDescDefaultWithdrawalPwd));
  if (enabled)
    systemUpsert(*lease, std::string(kKeyIpRegisterLimitEnabled), *enabled ? "1" : "0",
                 std::string(kDescIpRegisterLimitEnabled));
  if (days && *days >= 0)
    systemUpsert(*lease, std::string(kKeyIpRegisterLimitDays), std::to_string(*days),
                 std::string(kDescIpRegisterLimitDays));
  tx.commit();
  writeResult(res, 0, "SUCCESS");
}

}  // namespace settings::globals

}  // namespace vemo
