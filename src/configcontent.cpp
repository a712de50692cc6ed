/*
 * Serves the promotion settings, which live in the single CONFIG_SPREAD row with ID 1. One handler
 * returns the whole row, one writes the fields a request carries, and one picks the download path
 * for an app type. All three fix the ID in the code, so a request cannot choose another row. The
 * handlers share no state but the database pool, which must be open before a request arrives.
 */
#include "configcontent.hpp"

#include <optional>
#include <string>

#include "db.hpp"
#include "response.hpp"

namespace vemo {

namespace {

constexpr std::string_view kSelectSpread =
    "SELECT ID, AREAS, STATUS, START_TIME, END_TIME, INSIDE_PATH, OUTSIDE_PATH, IOS_PATH, ANDROID_PATH "
    "FROM CONFIG_SPREAD WHERE ID='1'";
// handleAppPath reads these by position: 0 is the iOS path, 1 the Android path.
constexpr std::string_view kSelectAppPaths = "SELECT IOS_PATH, ANDROID_PATH FROM CONFIG_SPREAD WHERE ID='1'";
constexpr std::string_view kSpreadId = "1";

constexpr int64_t kAppTypeAndroid = 0;

// The promotion settings: one row, provisioned with the database and only ever edited in place.
struct ConfigSpreadRow {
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

// Positions follow kSelectSpread. Only the ID must be present; the other columns may be NULL and
// stay absent.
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

// Leaves the ID unset even if the body has one; the update takes it from kSpreadId.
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

void handleSpreadInfo(Request&, Response& res) {
  auto row = db().queryOne(kSelectSpread);
  // A missing row is still a success here, with null as the data.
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
  // With no field present there would be nothing to put after SET, so the request succeeds without
  // a statement.
  if (cols.empty()) return writeResult(res, 0, "SUCCESS");
  // Must follow the column values, since the ID fills the last placeholder.
  cols.params().push_back(std::string(kSpreadId));
  db().exec(cols.updateSql("CONFIG_SPREAD", "=?", " WHERE ID=?", ","), cols.params());
  writeResult(res, 0, "SUCCESS");
}

void handleAppPath(Request& req, Response& res) {
  // A request without a type is treated as Android. Any value other than 0 gets the iOS path: both
  // 1 and 7 read column 0.
  int64_t appType = JsonBody(req.body).i64("appType").value_or(kAppTypeAndroid);
  auto row = db().queryOne(kSelectAppPaths);
  // Unlike handleSpreadInfo, a missing row is an error here, because there is no path to answer
  // with.
  if (!row) throw DbError("promotion settings row missing");
  auto path = appType == kAppTypeAndroid ? row->str(1) : row->str(0);
  JsonWriter w;
  w.beginObject().field("appPath", path).endObject();
  writeData(res, 0, "SUCCESS", w.str());
}

}  // namespace

void registerConfigContentRoutes(Mux& mux) {
  // Site content (agreements, service, about, banner, guide) is registered here, ahead of the promotion
  // settings, in that order.

  post(mux, "/vemo/config/spread/info", handleSpreadInfo);
  post(mux, "/vemo/config/spread/update", handleSpreadUpdate);
  post(mux, "/vemo/config/spread/appPath", handleAppPath);
}

}  // namespace vemo
