/*
 * Reads and edits fixed content rows: agreements, service contact details, about texts and the
 * promotion settings. Readers select by an id or type set in the code and answer with JSON; a
 * missing single row is a success with null data, except for the app path, where it is an error.
 * Updates write only what the request carries and never insert, so the rows must already exist. No
 * handler catches DbError, so a database failure ends the request's work and is left to the caller
 * to answer.
 */
#include "settings/content.hpp"

#include <optional>
#include <string>

#include "frame/db.hpp"
#include "frame/response.hpp"

namespace vemo {

namespace settings::content {

constexpr std::string_view kSelectAgreement =
    "SELECT A_ID, A_NAME, A_CONTENT FROM CONFIG_AGREEMENT WHERE A_ID=?";
constexpr std::string_view kSelectService =
    "SELECT S_ID, SERVICE_URL, SERVICE_PHONE, SERVICE_TIME FROM CONFIG_SERVICE WHERE S_ID='1'";
constexpr std::string_view kSelectAbout =
    "SELECT ABOUT_ID, ABOUT_TYPE, ABOUT_CONTENT FROM CONFIG_ABOUT WHERE ABOUT_ID=?";
constexpr std::string_view kSelectAboutByType =
    "SELECT ABOUT_ID, ABOUT_TYPE, ABOUT_CONTENT FROM CONFIG_ABOUT WHERE ABOUT_TYPE=?";
constexpr std::string_view kUpdateAbout = "UPDATE CONFIG_ABOUT SET ABOUT_CONTENT=? WHERE ABOUT_ID=?";
constexpr std::string_view kServiceId = "1";

constexpr std::string_view kAgreementLoan = "1";
constexpr std::string_view kAgreementService = "2";
constexpr std::string_view kAgreementAuthorisation = "3";
constexpr std::string_view kAboutText = "1";
constexpr std::string_view kAboutBanner = "2";
// Compared with ABOUT_TYPE, whereas the two constants above are values of ABOUT_ID.
constexpr int64_t kAboutTypeGuide = 3;

constexpr std::string_view kAgreementIdRequired = "aId required";

constexpr std::string_view kSelectSpread =
    "SELECT ID, AREAS, STATUS, START_TIME, END_TIME, INSIDE_PATH, OUTSIDE_PATH, IOS_PATH, ANDROID_PATH "
    "FROM CONFIG_SPREAD WHERE ID='1'";
// iOS is column 0 and Android column 1; handleAppPath picks the path by these positions.
constexpr std::string_view kSelectAppPaths = "SELECT IOS_PATH, ANDROID_PATH FROM CONFIG_SPREAD WHERE ID='1'";
constexpr std::string_view kSpreadId = "1";

constexpr int64_t kAppTypeAndroid = 0;

struct ConfigAgreementRow {
  std::string aId;
  std::optional<std::string> aName;
  std::optional<std::string> aContent;
};

void writeJson(JsonWriter& w, const ConfigAgreementRow& a) {
  w.beginObject().field("aId", a.aId).field("aName", a.aName).field("aContent", a.aContent).endObject();
}

struct ConfigServiceRow {
  std::string sId;
  std::optional<std::string> serviceUrl;
  std::optional<std::string> servicePhone;
  std::optional<std::string> serviceTime;
};

void writeJson(JsonWriter& w, const ConfigServiceRow& s) {
  w.beginObject()
      .field("sId", s.sId)
      .field("serviceUrl", s.serviceUrl)
      .field("servicePhone", s.servicePhone)
      .field("serviceTime", s.serviceTime)
      .endObject();
}

// Unlike in the agreement and service rows, the id is optional too, so a NULL id does not make the
// read fail.
struct ConfigAboutRow {
  std::optional<std::string> aboutId;
  std::optional<int64_t> aboutType;
  std::optional<std::string> aboutContent;
};

void writeJson(JsonWriter& w, const ConfigAboutRow& a) {
  w.beginObject()
      .field("aboutId", a.aboutId)
      .field("aboutType", a.aboutType)
      .field("aboutContent", a.aboutContent)
      .endObject();
}

// Both about queries select id, type and content in this order and share this conversion, so a
// change to the columns of one must be made in the other as well.
ConfigAboutRow aboutFrom(const Row& r) {
  return {r.str(0), r.i64(1), r.str(2)};
}

// An id without a row is still answered with code 0 and null as the data, so a client has to test
// the data and not the code to learn whether the text exists.
void agreementOne(Response& res, std::string_view id) {
  auto row = db().queryOne(kSelectAgreement, {std::string(id)});
  writeData(res, 0, "SUCCESS",
            row ? encodeRecord(ConfigAgreementRow{row->required(0), row->str(1), row->str(2)}) : "null");
}

void aboutOne(Response& res, std::string_view id) {
  auto row = db().queryOne(kSelectAbout, {std::string(id)});
  writeData(res, 0, "SUCCESS", row ? encodeRecord(aboutFrom(*row)) : "null");
}

void handleAgreementLoan(Request&, Response& res) {
  agreementOne(res, kAgreementLoan);
}

void handleAgreementService(Request&, Response& res) {
  agreementOne(res, kAgreementService);
}

void handleAgreementAuthorisation(Request&, Response& res) {
  agreementOne(res, kAgreementAuthorisation);
}

// The back office has no agreement list: the three agreements are reached by their own paths.
void handleAgreementList(Request&, Response& res) {
  writeSysErr(res);
}

// The id is demanded before anything else. One that matches no row still ends in SUCCESS, because
// the number of affected rows is not looked at.
void handleAgreementUpdate(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string id = body.str("aId").value_or("");
  if (id.empty()) return writeResult(res, 1, kAgreementIdRequired);
  SelectiveColumns cols;
  cols.add("A_NAME", body.str("aName")).add("A_CONTENT", body.str("aContent"));
  // Without this return an UPDATE with an empty SET list would be sent, which is not valid SQL.
  if (cols.empty()) return writeResult(res, 0, "SUCCESS");
  // The id fills the WHERE placeholder, which comes last: a request with both name and content
  // sends name, content, id.
  cols.params().push_back(id);
  db().exec(cols.updateSql("CONFIG_AGREEMENT", "=?", " WHERE A_ID=?", ","), cols.params());
  writeResult(res, 0, "SUCCESS");
}

void handleServiceInfo(Request&, Response& res) {
  auto row = db().queryOne(kSelectService);
  writeData(
      res, 0, "SUCCESS",
      row ? encodeRecord(ConfigServiceRow{row->required(0), row->str(1), row->str(2), row->str(3)}) : "null");
}

// The row is always '1'; an `sId` in the request is ignored.
void handleServiceUpdate(Request& req, Response& res) {
  JsonBody body(req.body);
  SelectiveColumns cols;
  cols.add("SERVICE_URL", body.str("serviceUrl"))
      .add("SERVICE_PHONE", body.str("servicePhone"))
      .add("SERVICE_TIME", body.str("serviceTime"));
  if (cols.empty()) return writeResult(res, 0, "SUCCESS");
  cols.params().push_back(std::string(kServiceId));
  db().exec(cols.updateSql("CONFIG_SERVICE", "=?", " WHERE S_ID=?", ","), cols.params());
  writeResult(res, 0, "SUCCESS");
}

void handleAbout(Request&, Response& res) {
  aboutOne(res, kAboutText);
}

void handleBanner(Request&, Response& res) {
  aboutOne(res, kAboutBanner);
}

// Guides are selected by type, so there may be several or none, and the answer is a list instead
// of a single record. The query has no ORDER BY, so their order is up to the database.
void handleGuide(Request&, Response& res) {
  std::vector<ConfigAboutRow> items;
  for (const Row& row : db().query(kSelectAboutByType, {kAboutTypeGuide})) items.push_back(aboutFrom(row));
  writeData(res, 0, "SUCCESS", itemsWrapper(encodeList(items)));
}

// Without both an id and a content there is nothing to change; the type is never changed.
void handleAboutUpdate(Request& req, Response& res) {
  JsonBody body(req.body);
  auto id = body.str("aboutId");
  auto content = body.str("aboutContent");
  // Presence is tested and not length, so a content that arrives as an empty text is written and
  // clears the stored one.
  if (!id || !content) return writeResult(res, 0, "SUCCESS");
  // Content before id, as the placeholders stand in kUpdateAbout.
  db().exec(kUpdateAbout, {*content, *id});
  writeResult(res, 0, "SUCCESS");
}

// The promotion settings: one row, provisioned with the database and only ever edited in place.
struct ConfigSpreadRow {
  // Filled by readSpreadRow alone; spreadInput leaves it empty, and the update addresses the row
  // by kSpreadId.
  std::string id;
  std::optional<std::string> areas;
  std::optional<int64_t> status;
  std::optional<std::string> startTime;
  std::optional<std::string> endTime;
  std::optional<std::string> insidePath;
  std::optional<std::string> outsidePath;
  std::optional<std::string> iosPath;
  std::optional<std::string> androidPath;
};

void writeJson(JsonWriter& w, const ConfigSpreadRow& s) {
  w.beginObject()
      .field("id", s.id)
      .field("areas", s.areas)
      .field("status", s.status)
      .field("startTime", s.startTime)
      .field("endTime", s.endTime)
      .field("insidePath", s.insidePath)
      .field("outsidePath", s.outsidePath)
      .field("iosPath", s.iosPath)
      .field("androidPath", s.androidPath)
      .endObject();
}

// The positions follow kSelectSpread, so a column inserted in the middle there shifts the indexes
// here. The id must not be NULL; the other columns may be.
ConfigSpreadRow readSpreadRow(const Row& r) {
  ConfigSpreadRow s;
  s.id = r.required(0);
  s.areas = r.str(1);
  s.status = r.i64(2);
  s.startTime = r.time(3);
  s.endTime = r.time(4);
  s.insidePath = r.str(5);
  s.outsidePath = r.str(6);
  s.iosPath = r.str(7);
  s.androidPath = r.str(8);
  return s;
}

// A field the request does not give stays without a value, which handleSpreadUpdate takes to mean
// that the column keeps what it has.
ConfigSpreadRow spreadInput(const JsonBody& b) {
  ConfigSpreadRow s;
  s.areas = b.str("areas");
  s.status = b.i64("status");
  s.startTime = b.str("startTime");
  s.endTime = b.str("endTime");
  s.insidePath = b.str("insidePath");
  s.outsidePath = b.str("outsidePath");
  s.iosPath = b.str("iosPath");
  s.androidPath = b.str("androidPath");
  return s;
}

// A missing row is an ordinary answer here, whereas handleAppPath treats it as a failure.
void handleSpreadInfo(Request&, Response& res) {
  auto row = db().queryOne(kSelectSpread);
  if (!row) return writeData(res, 0, "SUCCESS", "null");
  writeData(res, 0, "SUCCESS", encodeRecord(readSpreadRow(*row)));
}

void handleSpreadUpdate(Request& req, Response& res) {
  ConfigSpreadRow in = spreadInput(JsonBody(req.body));
  // The times go to the database as received; a text it cannot read as a date-time fails the update.
  SelectiveColumns cols;
  cols.add("AREAS", in.areas)
      .add("STATUS", in.status)
      .add("START_TIME", in.startTime)
      .add("END_TIME", in.endTime)
      .add("INSIDE_PATH", in.insidePath)
      .add("OUTSIDE_PATH", in.outsidePath)
      .add("IOS_PATH", in.iosPath)
      .add("ANDROID_PATH", in.androidPath);
  if (cols.empty()) return writeResult(res, 0, "SUCCESS");
  cols.params().push_back(std::string(kSpreadId));
  db().exec(cols.updateSql("CONFIG_SPREAD", "=?", " WHERE ID=?", ","), cols.params());
  writeResult(res, 0, "SUCCESS");
}

// A request without appType counts as 0 and gets ANDROID_PATH; 1, or another number such as 7,
// gets IOS_PATH. A missing row throws DbError, while a NULL path is passed on to the client as no
// value.
void handleAppPath(Request& req, Response& res) {
  int64_t appType = JsonBody(req.body).i64("appType").value_or(kAppTypeAndroid);
  auto row = db().queryOne(kSelectAppPaths);
  if (!row) throw DbError("promotion settings row missing");
  auto path = appType == kAppTypeAndroid ? row->str(1) : row->str(0);
  JsonWriter w;
  w.beginObject().field("appPath", path).endObject();
  writeData(res, 0, "SUCCESS", w.str());
}

}  // namespace settings::content

}  // namespace vemo
