/*
 * Serves the back-office calls that list, read, add, change and delete rows of CONFIG_SYSTEM. Each
 * handler takes its input from the form or the JSON body, runs one parameterised statement through
 * db() and answers with a code and a message, the two reading calls also with data. Rows travel
 * from a Row through configSystemFrom into ConfigSystemRow and out through writeJson, so the
 * column order of the SELECTs and the field order of the struct have to agree. No state is kept
 * here between requests.
 */
#include "language.hpp"

#include "db.hpp"

namespace vemo {

namespace {

constexpr std::string_view kSelectSystemList =
    "SELECT C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME FROM CONFIG_SYSTEM ORDER BY C_KEY ASC";
// Has to select the same five columns in the same order as the list query, because both results
// are converted by configSystemFrom.
constexpr std::string_view kSelectSystemByKey =
    "SELECT C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME FROM CONFIG_SYSTEM WHERE C_KEY=?";
constexpr std::string_view kInsertSystem =
    "INSERT INTO CONFIG_SYSTEM (C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME) VALUES (?,?,?,NOW(),NOW())";
constexpr std::string_view kUpdateSystemTimeOnly = "UPDATE CONFIG_SYSTEM SET UPDATE_TIME=NOW() WHERE C_KEY=?";
// Starts with a comma because it continues a SET list that already holds at least one column. With
// no column to set, kUpdateSystemTimeOnly takes its place.
constexpr std::string_view kUpdateSystemTail = ",UPDATE_TIME=NOW() WHERE C_KEY=?";
constexpr std::string_view kDeleteSystem = "DELETE FROM CONFIG_SYSTEM WHERE C_KEY=?";

constexpr std::string_view kKeyRequired = "cKey required";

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

// Reads by position: 0 is C_KEY, 1 C_VALUE, 2 C_DESC, 3 CREATE_TIME and 4 UPDATE_TIME. The braces
// fill the struct in declaration order, so moving a column or a field means changing both.
ConfigSystemRow configSystemFrom(const Row& row) {
  return {row.required(0), row.str(1), row.str(2), row.time(3), row.time(4)};
}

// The writable fields of a request; createTime and updateTime are ignored.
struct ConfigSystemInput {
  // Empty stands for a key that was not sent, and add and update refuse it.
  std::string cKey;
  std::optional<std::string> cValue;
  std::optional<std::string> cDesc;
};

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
  // An unknown key is not an error: the answer still has code 0, with a JSON null as its data.
  writeData(res, 0, "SUCCESS", row ? encodeRecord(configSystemFrom(*row)) : "null");
}

void handleSystemAdd(Request& req, Response& res) {
  ConfigSystemInput in = configSystemInputFrom(JsonBody(req.body));
  // Add and update name the missing key in their answer, while detail and delete answer a missing
  // key with writeSysErr.
  if (in.cKey.empty()) return writeResult(res, 1, kKeyRequired);
  db().exec(kInsertSystem, {in.cKey, sqlParam(in.cValue), sqlParam(in.cDesc)});
  writeResult(res, 0, "SUCCESS");
}

void handleSystemUpdate(Request& req, Response& res) {
  ConfigSystemInput in = configSystemInputFrom(JsonBody(req.body));
  if (in.cKey.empty()) return writeResult(res, 1, kKeyRequired);
  SelectiveColumns cols;
  cols.add("C_VALUE", in.cValue).add("C_DESC", in.cDesc);
  // The update time is always touched, so even a request with only the key changes the row.
  std::string sql = cols.empty() ? std::string(kUpdateSystemTimeOnly)
                                 : cols.updateSql("CONFIG_SYSTEM", "=?", kUpdateSystemTail, ",");
  SqlParams params = cols.params();
  // The key goes last because its placeholder stands in the WHERE clause, after those of the SET
  // list. A request with cKey "a" and cValue "1" binds "1", then "a"; one with only the key binds
  // just "a".
  params.emplace_back(in.cKey);
  db().exec(sql, params);
  writeResult(res, 0, "SUCCESS");
}

void handleSystemDelete(Request& req, Response& res) {
  std::string key = formParam(req, "cKey");
  if (key.empty()) return writeSysErr(res);
  // The outcome of exec is not looked at, so deleting a key that has no row answers SUCCESS too.
  db().exec(kDeleteSystem, {key});
  writeResult(res, 0, "SUCCESS");
}

}  // namespace

void registerLanguageRoutes(Mux& mux) {
  // Back-office language endpoints go here, before the system keys.

  post(mux, "/vemo/admin/config/system/list", handleSystemList);
  post(mux, "/vemo/admin/config/system/detail", handleSystemDetail);
  post(mux, "/vemo/admin/config/system/add", handleSystemAdd);
  post(mux, "/vemo/admin/config/system/update", handleSystemUpdate);
  post(mux, "/vemo/admin/config/system/delete", handleSystemDelete);

  // Web language endpoints go here, after the system keys.
}

}  // namespace vemo
