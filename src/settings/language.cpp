#include "settings/language.hpp"

#include "frame/db.hpp"
#include "frame/response.hpp"
#include "platform/log.hpp"
#include "settings/system.hpp"

namespace vemo {

namespace settings::languages {

// The columns in the order the row reader takes them.
const std::string kSelectLanguageFrom =
    "SELECT LANG_CODE, LANG_NAME, IS_ENABLED, SORT_ORDER, CREATE_TIME, UPDATE_TIME, DELETED FROM "
    "CONFIG_LANGUAGE";
const std::string kSelectLanguagesLive = kSelectLanguageFrom + " WHERE DELETED=0 ORDER BY SORT_ORDER ASC";
const std::string kSelectLanguagesEnabled =
    kSelectLanguageFrom + " WHERE DELETED=0 AND IS_ENABLED=1 ORDER BY SORT_ORDER ASC";
const std::string kSelectLanguageByCode = kSelectLanguageFrom + " WHERE LANG_CODE=?";
constexpr std::string_view kSelectLanguageDeleted = "SELECT DELETED FROM CONFIG_LANGUAGE WHERE LANG_CODE=?";
constexpr std::string_view kInsertLanguage =
    "INSERT INTO CONFIG_LANGUAGE (LANG_CODE, LANG_NAME, IS_ENABLED, SORT_ORDER, CREATE_TIME, UPDATE_TIME, "
    "DELETED) VALUES (?,?,?,?,NOW(),NOW(),0)";
constexpr std::string_view kSoftDeleteLanguage =
    "UPDATE CONFIG_LANGUAGE SET DELETED=1, UPDATE_TIME=NOW() WHERE LANG_CODE=?";
constexpr std::string_view kEnableLanguage =
    "UPDATE CONFIG_LANGUAGE SET IS_ENABLED=?, UPDATE_TIME=NOW() WHERE LANG_CODE=?";
constexpr std::string_view kSortLanguage =
    "UPDATE CONFIG_LANGUAGE SET SORT_ORDER=?, UPDATE_TIME=NOW() WHERE LANG_CODE=?";
// An upsert, so setting the default works on a database where the key was never created.
constexpr std::string_view kSetDefaultLanguage =
    "INSERT INTO CONFIG_SYSTEM (C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME) "
    "VALUES ('DEFAULT_LANGUAGE',?,?,NOW(),NOW()) ON DUPLICATE KEY UPDATE C_VALUE=?, UPDATE_TIME=NOW()";

constexpr std::string_view kDescDefaultLanguage = "默认语言";
constexpr std::string_view kFallbackLanguage = "zh";

constexpr std::string_view kCodeRequired = "langCode required";
constexpr std::string_view kEnableRequired = "langCode and isEnabled required";
constexpr std::string_view kSortRequired = "langCode and sortOrder required";

struct ConfigLanguageRow {
  std::string langCode;
  std::optional<std::string> langName;
  std::optional<int64_t> isEnabled;
  std::optional<int64_t> sortOrder;
  std::optional<std::string> createTime;
  std::optional<std::string> updateTime;
  std::optional<int64_t> deleted;
};

void writeJson(JsonWriter& w, const ConfigLanguageRow& r) {
  w.beginObject()
      .field("langCode", r.langCode)
      .field("langName", r.langName)
      .field("isEnabled", r.isEnabled)
      .field("sortOrder", r.sortOrder)
      .field("createTime", r.createTime)
      .field("updateTime", r.updateTime)
      .field("deleted", r.deleted)
      .endObject();
}

ConfigLanguageRow languageFrom(const Row& row) {
  return {row.required(0), row.str(1), row.i64(2), row.i64(3), row.time(4), row.time(5), row.i64(6)};
}

// A failed conversion of any row fails the whole list: lists are never sent partially.
std::vector<ConfigLanguageRow> scanLanguages(const Rows& rows) {
  std::vector<ConfigLanguageRow> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(languageFrom(row));
  return out;
}

// The fields of add and update; the times and the deletion mark are never client input.
ConfigLanguageRow languageInputFrom(const JsonBody& body) {
  ConfigLanguageRow in;
  in.langCode = body.str("langCode").value_or("");
  in.langName = body.str("langName");
  in.isEnabled = body.i64("isEnabled");
  in.sortOrder = body.i64("sortOrder");
  return in;
}

SelectiveColumns languageColumns(const ConfigLanguageRow& in) {
  SelectiveColumns cols;
  cols.add("LANG_NAME", in.langName).add("IS_ENABLED", in.isEnabled).add("SORT_ORDER", in.sortOrder);
  return cols;
}

// A missing key, a NULL value or a failed read gives the fallback; a stored empty text is served as it is.
std::string defaultLanguage() {
  return systemGetValue(std::string(kKeyDefaultLanguage)).value_or(std::string(kFallbackLanguage));
}

std::string defaultLanguageData() {
  JsonWriter w;
  w.beginObject().field("defaultLanguage", defaultLanguage()).endObject();
  return w.take();
}

void handleLanguageList(Request&, Response& res) {
  writeData(res, 0, "SUCCESS", itemsWrapper(encodeList(scanLanguages(db().query(kSelectLanguagesLive)))));
}

void handleLanguageDetail(Request& req, Response& res) {
  std::string code = formParam(req, "langCode");
  if (code.empty()) return writeSysErr(res);
  auto row = db().queryOne(kSelectLanguageByCode, {code});
  writeData(res, 0, "SUCCESS", row ? encodeRecord(languageFrom(*row)) : "null");
}

// Adding a code that exists, live or deleted, updates the present fields and makes it live again.
void handleLanguageAdd(Request& req, Response& res) {
  ConfigLanguageRow in = languageInputFrom(JsonBody(req.body));
  if (in.langCode.empty()) return writeResult(res, 1, kCodeRequired);
  std::optional<Row> existing;
  try {
    existing = db().queryOne(kSelectLanguageDeleted, {in.langCode});
  } catch (const DbError& e) {
    // The database's own text goes to the log, never into an answer.
    logLine(std::string("language look-up failed: ") + e.what());
    return writeResult(res, 1, kSysErrMsg);
  }
  if (!existing) {
    db().exec(kInsertLanguage,
              {in.langCode, sqlParam(in.langName), sqlParam(in.isEnabled), sqlParam(in.sortOrder)});
    return writeResult(res, 0, "SUCCESS");
  }
  SelectiveColumns cols = languageColumns(in);
  cols.params().emplace_back(in.langCode);
  db().exec(cols.updateSqlWithFixed("CONFIG_LANGUAGE", "UPDATE_TIME=NOW(),DELETED=0", " WHERE LANG_CODE=?"),
            cols.params());
  writeResult(res, 0, "SUCCESS");
}

// A deleted language is updated like a live one and stays deleted.
void handleLanguageUpdate(Request& req, Response& res) {
  ConfigLanguageRow in = languageInputFrom(JsonBody(req.body));
  if (in.langCode.empty()) return writeResult(res, 1, kCodeRequired);
  SelectiveColumns cols = languageColumns(in);
  cols.params().emplace_back(in.langCode);
  db().exec(cols.updateSqlWithFixed("CONFIG_LANGUAGE", "UPDATE_TIME=NOW()", " WHERE LANG_CODE=?"),
            cols.params());
  writeResult(res, 0, "SUCCESS");
}

// The default language is left as it is, even when it is the one deleted.
void handleLanguageDelete(Request& req, Response& res) {
  std::string code = JsonBody(req.body).str("langCode").value_or("");
  if (code.empty()) return writeResult(res, 1, kCodeRequired);
  db().exec(kSoftDeleteLanguage, {code});
  writeResult(res, 0, "SUCCESS");
}

// Any integer is stored as given; only 1 offers the language to the clients.
void handleLanguageEnable(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string code = body.str("langCode").value_or("");
  auto enabled = body.i64("isEnabled");
  if (code.empty() || !enabled) return writeResult(res, 1, kEnableRequired);
  db().exec(kEnableLanguage, {*enabled, code});
  writeResult(res, 0, "SUCCESS");
}

// Moves one language; the others keep their positions.
void handleLanguageSort(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string code = body.str("langCode").value_or("");
  auto order = body.i64("sortOrder");
  if (code.empty() || !order) return writeResult(res, 1, kSortRequired);
  db().exec(kSortLanguage, {*order, code});
  writeResult(res, 0, "SUCCESS");
}

void handleLanguageGetDefault(Request&, Response& res) {
  writeData(res, 0, "SUCCESS", defaultLanguageData());
}

// The code is not checked against the languages: a disabled, deleted or unknown code is stored alike.
void handleLanguageSetDefault(Request& req, Response& res) {
  std::string code = JsonBody(req.body).str("langCode").value_or("");
  if (code.empty()) return writeResult(res, 1, kCodeRequired);
  db().exec(kSetDefaultLanguage, {code, std::string(kDescDefaultLanguage), code});
  writeResult(res, 0, "SUCCESS");
}

void handleWebLanguageList(Request&, Response& res) {
  writeData(res, 0, "SUCCESS", itemsWrapper(encodeList(scanLanguages(db().query(kSelectLanguagesEnabled)))));
}

void handleWebLanguageInfo(Request&, Response& res) {
  auto languages = scanLanguages(db().query(kSelectLanguagesEnabled));
  JsonWriter w;
  w.beginObject()
      .field("defaultLanguage", defaultLanguage())
      .key("languages")
      .raw(encodeList(languages))
      .endObject();
  writeData(res, 0, "SUCCESS", w.str());
}

}  // namespace settings::languages

}  // namespace vemo
