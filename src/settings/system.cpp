/*
 * Keeps key/value settings in one table and offers them in two ways. The helper functions for
 * other code swallow database errors and answer with an absent value, a fallback or nothing, while
 * the request handlers let a DbError pass to their caller. At start-up the seeding adds missing
 * keys and leaves existing rows alone, so values changed through the handlers survive a restart.
 * Nothing is cached here, so a read goes to the database.
 */
#include "settings/system.hpp"

#include "frame/config.hpp"
#include "frame/db.hpp"
#include "frame/router.hpp"
#include "platform/log.hpp"

namespace vemo {

namespace {

constexpr std::string_view kSelectValue = "SELECT C_VALUE FROM CONFIG_SYSTEM WHERE C_KEY=?";
constexpr std::string_view kCountKey = "SELECT COUNT(*) FROM CONFIG_SYSTEM WHERE C_KEY=?";
constexpr std::string_view kInsertKey =
    "INSERT INTO CONFIG_SYSTEM (C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME) VALUES (?,?,?,NOW(),NOW())";
constexpr std::string_view kUpdateValue =
    "UPDATE CONFIG_SYSTEM SET C_VALUE=?, UPDATE_TIME=NOW() WHERE C_KEY=?";

constexpr std::string_view kSelectKey = "SELECT C_KEY FROM CONFIG_SYSTEM WHERE C_KEY = ?";
// Names neither time column, so a seeded row gets the table's own defaults for them.
constexpr std::string_view kInsertSeed = "INSERT INTO CONFIG_SYSTEM (C_KEY, C_VALUE, C_DESC) VALUES (?,?,?)";
// configSystemFrom reads these five columns by position, so their order must stay the same here,
// in kSelectSystemByKey and there.
constexpr std::string_view kSelectSystemList =
    "SELECT C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME FROM CONFIG_SYSTEM ORDER BY C_KEY ASC";
constexpr std::string_view kSelectSystemByKey =
    "SELECT C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME FROM CONFIG_SYSTEM WHERE C_KEY=?";
constexpr std::string_view kDeleteSystem = "DELETE FROM CONFIG_SYSTEM WHERE C_KEY=?";

constexpr const char* kInitialPinVariable = "INITIAL_WITHDRAWAL_PWD";
constexpr std::string_view kKeyRequired = "cKey required";

}  // namespace

std::optional<std::string> systemGetValue(const std::string& key) {
  try {
    auto row = db().queryOne(kSelectValue, {key});
    if (!row) return std::nullopt;
    return row->str(0);
  } catch (const DbError&) {
    return std::nullopt;
  }
}

// A stored "0" returns 0, not the fallback, because value_or tests whether a number was parsed and
// not whether it is zero.
int64_t systemGetInt(const std::string& key, int64_t fallback) {
  auto text = systemGetValue(key);
  if (!text) return fallback;
  return parseInt64(*text).value_or(fallback);
}

void systemUpsert(const std::string& key, const std::string& value, const std::string& description) {
  int64_t count = 0;
  try {
    auto row = db().queryOne(kCountKey, {key});
    count = row ? row->i64(0).value_or(0) : 0;
  } catch (const DbError&) {
    // A failed count is handled like a missing key and leads to the insert.
    count = 0;
  }
  try {
    if (count < 1) {
      db().exec(kInsertKey, {key, value, description});
    } else {
      // The description is not part of the update, so it matters just for a new key.
      db().exec(kUpdateValue, {value, key});
    }
  } catch (const DbError&) {
  }
}

std::optional<std::string> initialWithdrawalPin() {
  // An unset variable reads as empty text and fails the format test like a malformed one, which is
  // why initGlobalConfig reads it again to tell the two apart.
  std::string pin = envOr("INITIAL_WITHDRAWAL_PWD", "");
  if (!isSixDigitPin(pin)) return std::nullopt;
  return pin;
}

bool isSixDigitPin(std::string_view text) {
  // The size is in bytes: "012345" passes, while "+12345" fails on its sign and six full-width
  // digits in UTF-8 fail on their length.
  if (text.size() != 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void systemEnsure(std::string_view key, std::string_view value, std::string_view description) {
  try {
    // The row's existence decides, so a key stored with a NULL value also counts as present.
    if (db().queryOne(kSelectKey, {std::string(key)})) return;
  } catch (const DbError&) {
    // A failed look-up counts as a missing row; the unique key stops a duplicate insert.
  }
  try {
    db().exec(kInsertSeed, {std::string(key), std::string(value), std::string(description)});
  } catch (const DbError&) {
  }
}

void initGlobalConfig() {
  if (auto pin = initialWithdrawalPin()) {
    systemEnsure(kKeyDefaultWithdrawalPwd, *pin, kDescDefaultWithdrawalPwd);
  } else {
    // The PIN itself never reaches the log, not even a malformed one.
    bool unset = envOr(kInitialPinVariable, "").empty();
    logLine(std::string(kInitialPinVariable) + (unset ? " is not set" : " is not six digits") + ": " +
            std::string(kKeyDefaultWithdrawalPwd) + " is not seeded and has no fallback value");
  }
  systemEnsure(kKeyIpRegisterLimitEnabled, "0", kDescIpRegisterLimitEnabled);
  systemEnsure(kKeyIpRegisterLimitDays, std::to_string(kDefaultIpRegisterLimitDays),
               kDescIpRegisterLimitDays);
}

namespace settings::system {

struct ConfigSystemRow {
  std::string cKey;
  std::optional<std::string> cValue;
  std::optional<std::string> cDesc;
  std::optional<std::string> createTime;
  std::optional<std::string> updateTime;
};

void writeJson(JsonWriter& w, const ConfigSystemRow& r) {
  w.beginObject();
  w.field("cKey", r.cKey);
  w.field("cValue", r.cValue);
  w.field("cDesc", r.cDesc);
  w.field("createTime", r.createTime);
  w.field("updateTime", r.updateTime);
  w.endObject();
}

ConfigSystemRow configSystemFrom(const Row& row) {
  return {row.required(0), row.str(1), row.str(2), row.time(3), row.time(4)};
}

// The writable fields of a request; createTime and updateTime are ignored.
struct ConfigSystemInput {
  std::string cKey;
  std::optional<std::string> cValue;
  std::optional<std::string> cDesc;
};

// A missing cKey becomes empty text, which the handlers refuse, while a missing value or
// description stays absent so that an update can leave its column alone.
ConfigSystemInput configSystemInputFrom(const JsonBody& body) {
  return {body.str("cKey").value_or(""), body.str("cValue"), body.str("cDesc")};
}

void handleSystemList(Request&, Response& res) {
  std::vector<ConfigSystemRow> items;
  for (const Row& row : db().query(kSelectSystemList)) items.push_back(configSystemFrom(row));
  writeData(res, 0, "SUCCESS", itemsWrapper(encodeList(items)));
}

void handleSystemDetail(Request& req, Response& res) {
  std::string key = formParam(req, "cKey");
  if (key.empty()) return writeSysErr(res);
  auto row = db().queryOne(kSelectSystemByKey, {key});
  // An unknown key is still a success, with a JSON null as its data.
  writeData(res, 0, "SUCCESS", row ? encodeRecord(configSystemFrom(*row)) : "null");
}

void handleSystemAdd(Request& req, Response& res) {
  ConfigSystemInput in = configSystemInputFrom(JsonBody(req.body));
  if (in.cKey.empty()) return writeResult(res, 1, kKeyRequired);
  // An existing key makes the insert fail on the unique key, and that DbError leaves the handler.
  db().exec(kInsertKey, {in.cKey, sqlParam(in.cValue), sqlParam(in.cDesc)});
  writeResult(res, 0, "SUCCESS");
}

void handleSystemUpdate(Request& req, Response& res) {
  ConfigSystemInput in = configSystemInputFrom(JsonBody(req.body));
  if (in.cKey.empty()) return writeResult(res, 1, kKeyRequired);
  // The key is bound last because its placeholder in WHERE follows those of the set columns: a
  // request with just a cValue of "5" binds "5", then the key.
  SelectiveColumns cols;
  cols.add("C_VALUE", in.cValue).add("C_DESC", in.cDesc);
  // The update time is always touched, so even a request with only the key changes the row.
  cols.params().emplace_back(in.cKey);
  db().exec(cols.updateSqlWithFixed("CONFIG_SYSTEM", "UPDATE_TIME=NOW()", " WHERE C_KEY=?"), cols.params());
  writeResult(res, 0, "SUCCESS");
}

void handleSystemDelete(Request& req, Response& res) {
  std::string key = formParam(req, "cKey");
  if (key.empty()) return writeSysErr(res);
  // The number of deleted rows is not looked at, so an unknown key also answers SUCCESS. A deleted
  // limit setting returns with its default at the next start-up.
  db().exec(kDeleteSystem, {key});
  writeResult(res, 0, "SUCCESS");
}

}  // namespace settings::system

}  // namespace vemo
