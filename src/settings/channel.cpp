/*
 * Lists, adds, edits and closes the rows of CONFIG_CHANNEL, keeps their counters and decides which
 * address a visitor with a channel code is given. Deleting only sets a mark: the row stays in
 * lists and lookups, and handleCheck is where the mark turns a visitor away. That check also reads
 * one CONFIG_SPREAD row, whose status and areas choose between the inside and outside address.
 * Full rows are selected with one shared column list and read by position in scanChannels, so the
 * two must change together.
 */
#include "settings/channel.hpp"

#include "frame/db.hpp"
#include "frame/response.hpp"
#include "platform/crypto.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

namespace {

// The columns in the order `scanChannels` reads them.
constexpr std::string_view kChannelColumns =
    "CHANNEL_CODE, CHANNEL_NAME, UV_COUNT, MEMBER_COUNT, ORDER_COUNT, CHANNEL_PATH, APP_PATH, DELETED, "
    "ADD_TIME, UPDATE_TIME";
const std::string kSelectChannelByCode =
    "SELECT " + std::string(kChannelColumns) + " FROM CONFIG_CHANNEL WHERE CHANNEL_CODE = ?";
// IFNULL lets a row whose count is NULL start from 0, so its first registration gives 1; plain
// NULL+1 would stay NULL.
constexpr std::string_view kCountRegistration =
    "UPDATE CONFIG_CHANNEL SET ORDER_COUNT=IFNULL(ORDER_COUNT,0)+1, UPDATE_TIME=NOW() WHERE CHANNEL_CODE=?";
constexpr std::string_view kCountApplication =
    "UPDATE CONFIG_CHANNEL SET ORDER_COUNT=IFNULL(ORDER_COUNT,0)+1 WHERE CHANNEL_CODE=?";

}  // namespace

std::optional<ConfigChannelRow> channelByCode(const std::string& code) {
  auto channels = scanChannels(db().query(kSelectChannelByCode, {code}));
  if (channels.empty()) return std::nullopt;
  return std::move(channels.front());
}

// Runs on the caller's connection, so the count is committed or rolled back with whatever
// transaction the caller has open there.
void channelCountRegistration(Connection& conn, const std::string& code) {
  conn.exec(kCountRegistration, {code});
}

void channelCountApplication(const std::string& code) {
  db().exec(kCountApplication, {code});
}

namespace settings::channels {

constexpr std::string_view kCountChannels = "SELECT COUNT(*) FROM CONFIG_CHANNEL";
// Neither this nor kCountChannels filters on DELETED, so the total and the pages cover the same
// rows, closed ones included. Ordering by the unique code keeps a row from appearing on two pages
// while the table is unchanged.
const std::string kSelectChannelPage =
    "SELECT " + std::string(kChannelColumns) + " FROM CONFIG_CHANNEL ORDER BY CHANNEL_CODE LIMIT ? OFFSET ?";
constexpr std::string_view kInsertChannel =
    "INSERT INTO CONFIG_CHANNEL (CHANNEL_CODE, CHANNEL_NAME, CHANNEL_PATH, APP_PATH, UV_COUNT, MEMBER_COUNT, "
    "ORDER_COUNT, DELETED, ADD_TIME, UPDATE_TIME) VALUES (?,?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kSoftDeleteChannel = "UPDATE CONFIG_CHANNEL SET DELETED=1 WHERE CHANNEL_CODE=?";
constexpr std::string_view kSelectChannelState =
    "SELECT CHANNEL_CODE, DELETED, UV_COUNT FROM CONFIG_CHANNEL WHERE CHANNEL_CODE=?";
constexpr std::string_view kSelectSpreadGate =
    "SELECT STATUS, INSIDE_PATH, OUTSIDE_PATH, AREAS FROM CONFIG_SPREAD WHERE ID='1'";
// Relative, so simultaneous visits all count without a lock.
constexpr std::string_view kCountVisit = "UPDATE CONFIG_CHANNEL SET UV_COUNT=UV_COUNT+1 WHERE CHANNEL_CODE=?";

constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// 36 characters over 8 places give 36^8, about 2.8 trillion codes, so a clash on insert is rare.
constexpr size_t kCodeLength = 8;

constexpr std::string_view kCodeRequired = "channelCode required";
constexpr std::string_view kChannelClosed = "通道已关闭，请与管理员联系！";

constexpr int kCheckInside = 0;
constexpr int kCheckOutside = 1;

// The fields add and update take from a request; code, deletion mark and times are never client input.
ConfigChannelRow channelInput(const JsonBody& b) {
  ConfigChannelRow c;
  // handleUpdate uses this to find the row; handleAdd ignores it and draws a code of its own.
  c.channelCode = b.str("channelCode").value_or("");
  c.channelName = b.str("channelName");
  c.uvCount = b.i64("uvCount");
  c.memberCount = b.i64("memberCount");
  c.orderCount = b.i64("orderCount");
  c.channelPath = b.str("channelPath");
  c.appPath = b.str("appPath");
  return c;
}

void handleList(Request& req, Response& res) {
  JsonBody body(req.body);
  Page page = readPage(body, PageRule::Exact, 0);

  auto count = db().queryOne(kCountChannels);
  if (!count) throw DbError("no count row");
  int64_t total = count->i64(0).value_or(0);

  // The page is taken exactly as asked: a negative limit or offset is a failed read, not a default.
  if (!page.offset) return writeSysErr(res);

  auto rows = scanChannels(db().query(kSelectChannelPage, {page.pageSize, *page.offset}));
  writePage(res,
            PageMeta{0, "success", total, pageCountOf(total, page.pageSize), page.pageNum, page.pageSize},
            itemsWrapper(encodeList(rows)));
}

void handleAdd(Request& req, Response& res) {
  ConfigChannelRow in = channelInput(JsonBody(req.body));
  // A code that already exists is refused by the table's key and answered as a failure.
  std::string code = randChannelCode();
  // With path /p and code 0A1B2C3D the stored link is /p?channelCode=0A1B2C3D; without a path the
  // column gets an empty text.
  std::string link = in.channelPath ? *in.channelPath + "?channelCode=" + code : std::string();
  std::string now = nowTimestamp();
  // The values must follow the column order of kInsertChannel, which puts the paths before the
  // counts, unlike kChannelColumns.
  db().exec(kInsertChannel, {code, sqlParam(in.channelName), link, sqlParam(in.appPath), sqlParam(in.uvCount),
                             sqlParam(in.memberCount), sqlParam(in.orderCount), int64_t{0}, now, now});
  writeResult(res, 0, "SUCCESS");
}

// Writes just the fields the request carries. A code that matches no row changes nothing and is
// still answered with SUCCESS, since the number of affected rows is not looked at.
void handleUpdate(Request& req, Response& res) {
  ConfigChannelRow in = channelInput(JsonBody(req.body));
  if (in.channelCode.empty()) return writeResult(res, 1, kCodeRequired);
  // The path is stored as given: the code is appended only when a channel is added.
  SelectiveColumns cols;
  cols.add("CHANNEL_NAME", in.channelName)
      .add("CHANNEL_PATH", in.channelPath)
      .add("APP_PATH", in.appPath)
      .add("UV_COUNT", in.uvCount)
      .add("MEMBER_COUNT", in.memberCount)
      .add("ORDER_COUNT", in.orderCount);
  if (cols.empty()) return writeResult(res, 0, "SUCCESS");
  // The code goes in last because the WHERE placeholder follows those of the SET list: with a name
  // and an app path given, the parameters are name, app path, code.
  cols.params().push_back(in.channelCode);
  db().exec(cols.updateSql("CONFIG_CHANNEL", "=?", " WHERE CHANNEL_CODE=?", ","), cols.params());
  writeResult(res, 0, "SUCCESS");
}

// The JSON body is tried first, then formParam with the query and a URL-encoded body. Repeating
// the request just sets the same mark again.
void handleDelete(Request& req, Response& res) {
  std::string code = JsonBody(req.body).str("channelCode").value_or("");
  if (code.empty()) code = formParam(req, "channelCode");
  if (code.empty()) return writeResult(res, 1, kCodeRequired);
  db().exec(kSoftDeleteChannel, {code});
  writeResult(res, 0, "SUCCESS");
}

// Searches in the opposite order to handleDelete: the query comes before the JSON body. An empty
// first value in the query ends the search there and falls back to the body, even if a later pair
// has a value.
std::string checkCodeOf(const Request& req) {
  for (const auto& [k, v] : parseUrlEncoded(req.rawQuery)) {
    if (k == "channelCode") {
      if (!v.empty()) return v;
      break;
    }
  }
  return JsonBody(req.body).str("channelCode").value_or("");
}

void handleCheck(Request& req, Response& res) {
  auto channel = db().queryOne(kSelectChannelState, {checkCodeOf(req)});
  // A missing or unknown code finds no row and gets the same answer as a closed channel.
  if (!channel) return writeResult(res, 1, kChannelClosed);
  std::string code = channel->required(0);
  auto deleted = channel->i64(1);
  // A NULL mark counts as open; only the value 1 closes the channel.
  if (deleted && *deleted == 1) return writeResult(res, 1, kChannelClosed);

  auto spread = db().queryOne(kSelectSpreadGate);
  if (!spread) throw DbError("promotion settings row missing");
  auto status = spread->i64(0);
  auto insidePath = spread->str(1);
  auto outsidePath = spread->str(2);
  auto areas = spread->str(3);

  // Any area restriction sends everyone outside; the promotion's start and end are not consulted.
  bool inside = status && *status == 1 && (!areas || areas->empty());
  JsonWriter w;
  w.beginObject();
  if (inside) {
    // The code comes from the row and not from the request, so the client gets the stored
    // spelling.
    w.field("channelCode", code).field("type", kCheckInside).field("url", insidePath);
    try {
      db().exec(kCountVisit, {code});
    } catch (const DbError&) {
      // A lost visit count must not turn the visitor away.
    }
  } else {
    w.field("type", kCheckOutside).field("url", outsidePath);
  }
  w.endObject();
  writeData(res, 0, "SUCCESS", w.str());
}

}  // namespace settings::channels

void writeJson(JsonWriter& w, const ConfigChannelRow& c) {
  w.beginObject()
      .field("channelCode", c.channelCode)
      .field("channelName", c.channelName)
      .field("uvCount", c.uvCount)
      .field("memberCount", c.memberCount)
      .field("orderCount", c.orderCount)
      .field("channelPath", c.channelPath)
      .field("appPath", c.appPath)
      .field("deleted", c.deleted)
      .field("addTime", c.addTime)
      .field("updateTime", c.updateTime)
      .endObject();
}

std::vector<ConfigChannelRow> scanChannels(const Rows& rows) {
  std::vector<ConfigChannelRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    ConfigChannelRow c;
    c.channelCode = r.required(0);
    c.channelName = r.str(1);
    c.uvCount = r.i64(2);
    c.memberCount = r.i64(3);
    c.orderCount = r.i64(4);
    c.channelPath = r.str(5);
    c.appPath = r.str(6);
    c.deleted = r.i64(7);
    c.addTime = r.time(8);
    c.updateTime = r.time(9);
    out.push_back(std::move(c));
  }
  return out;
}

std::string randChannelCode() {
  std::string code(settings::channels::kCodeLength, '0');
  // The zeros only set the length, and each one is overwritten. Both bounds of the draw are
  // inclusive, hence 36 - 1 = 35, the index of Z.
  for (char& ch : code) {
    ch = settings::channels::kCodeAlphabet[static_cast<size_t>(
        secureRandomInt(0, static_cast<int64_t>(settings::channels::kCodeAlphabet.size()) - 1))];
  }
  return code;
}

}  // namespace vemo
