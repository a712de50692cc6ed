/*
 * Runs the SQL on IP_BLACKLIST and turns its rows into IpBlacklistRow values. The row selects name
 * the same seven columns in the same order, because scanIpBlacklist reads them by position. Values
 * travel as bound parameters and only fixed text is joined into a statement, so placeholder order
 * and parameter order must match. Nothing here touches lookup keys or the deny file; a change that
 * must reach them runs inside applyRuleChange.
 */
#include "blacklist/store.hpp"

#include <string_view>
#include <utility>

#include "frame/db.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

namespace {

constexpr std::string_view kSelectByIp =
    "SELECT ID, IP, REMARK, OPERATOR, STATUS, EXPIRE_TIME, CREATE_TIME FROM IP_BLACKLIST WHERE IP = ? LIMIT "
    "1";
constexpr std::string_view kSelectById =
    "SELECT ID, IP, REMARK, OPERATOR, STATUS, EXPIRE_TIME, CREATE_TIME FROM IP_BLACKLIST WHERE ID = ?";
constexpr std::string_view kSelectActive =
    "SELECT ID, IP, REMARK, OPERATOR, STATUS, EXPIRE_TIME, CREATE_TIME FROM IP_BLACKLIST WHERE STATUS = 1 "
    "ORDER BY CREATE_TIME DESC";
constexpr std::string_view kInsertRule =
    "INSERT INTO IP_BLACKLIST (IP, REMARK, OPERATOR, STATUS, EXPIRE_TIME, CREATE_TIME) VALUES (?,?,?,?,?,?)";
// The end is compared with the database's clock. A rule ending exactly at NOW() is retired; one
// without an end is not matched.
constexpr std::string_view kRetireExpired =
    "UPDATE IP_BLACKLIST SET STATUS = 0 WHERE STATUS = 1 AND EXPIRE_TIME IS NOT NULL AND EXPIRE_TIME <= "
    "NOW()";
// Needs its own statement: ipbUpdateSelective skips absent fields, so it cannot set a column back
// to NULL.
constexpr std::string_view kClearExpiry = "UPDATE IP_BLACKLIST SET EXPIRE_TIME = NULL WHERE ID = ?";
constexpr std::string_view kDeleteRule = "DELETE FROM IP_BLACKLIST WHERE ID = ?";
constexpr std::string_view kCountRules = "SELECT COUNT(*) FROM IP_BLACKLIST";
constexpr std::string_view kSelectRules =
    "SELECT ID, IP, REMARK, OPERATOR, STATUS, EXPIRE_TIME, CREATE_TIME FROM IP_BLACKLIST";
// Both placeholders come after those of the filter, so the limit and then the offset must be the
// last parameters.
constexpr std::string_view kRulesPageTail = " ORDER BY CREATE_TIME DESC LIMIT ? OFFSET ?";

// The list's conditions as " WHERE ..." (empty without a filter), with their values.
std::string listConditions(const IpbListFilter& filter, SqlParams& params) {
  std::string where;
  // Adds text and value together, which keeps the values in placeholder order. An ip of "10." with
  // status 1 gives " WHERE IP LIKE CONCAT('%', ?, '%') AND STATUS = ?" and the values "10.", 1.
  auto condition = [&](std::string_view text, SqlParam value) {
    where += where.empty() ? " WHERE " : " AND ";
    where += text;
    params.push_back(std::move(value));
  };
  if (!filter.ip.empty()) condition("IP LIKE CONCAT('%', ?, '%')", filter.ip);
  if (!filter.remark.empty()) condition("REMARK LIKE CONCAT('%', ?, '%')", filter.remark);
  if (filter.status) condition("STATUS = ?", *filter.status);
  return where;
}

}  // namespace

void writeJson(JsonWriter& w, const IpBlacklistRow& r) {
  w.beginObject()
      .field("id", r.id)
      .field("ip", r.ip)
      .field("remark", r.remark)
      .field("operator", r.operatorName)
      .field("status", r.status)
      .field("expireTime", r.expireTime)
      .field("createTime", r.createTime)
      .endObject();
}

// The indexes follow the column order of the selects above; a column added or moved there has to
// be changed here too.
std::vector<IpBlacklistRow> scanIpBlacklist(const Rows& rows) {
  std::vector<IpBlacklistRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    IpBlacklistRow b;
    b.id = r.i64(0);
    b.ip = r.str(1);
    b.remark = r.str(2);
    b.operatorName = r.str(3);
    b.status = r.i64(4);
    b.expireTime = r.time(5);
    b.createTime = r.time(6);
    out.push_back(std::move(b));
  }
  return out;
}

// Compares the whole rule text, so a wildcard rule is found by its own text, not by an address it
// covers.
std::optional<IpBlacklistRow> ipbSelectByIp(const std::string& ip) {
  auto rows = scanIpBlacklist(db().query(kSelectByIp, {ip}));
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

std::optional<IpBlacklistRow> ipbSelectById(std::optional<int64_t> id) {
  if (!id) return std::nullopt;
  auto rows = scanIpBlacklist(db().query(kSelectById, {*id}));
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

std::vector<IpBlacklistRow> ipbSelectActive() {
  return scanIpBlacklist(db().query(kSelectActive));
}

void ipbInsert(const std::string& ip, const std::optional<std::string>& remark,
               const std::optional<std::string>& operatorName, int64_t status,
               std::optional<std::time_t> expiry) {
  // Stays absent for a rule without an end; the creation time is taken here, not from the caller.
  std::optional<std::string> expireTime;
  if (expiry) expireTime = timestamp(*expiry);
  db().exec(kInsertRule,
            {ip, sqlParam(remark), sqlParam(operatorName), status, sqlParam(expireTime), nowTimestamp()});
}

void ipbUpdateSelective(const IpBlacklistRow& row) {
  if (!row.id) return;
  SelectiveColumns cols;
  cols.add("OPERATOR", row.operatorName)
      .add("EXPIRE_TIME", row.expireTime)
      .add("IP", row.ip)
      .add("REMARK", row.remark)
      .add("STATUS", row.status);
  if (cols.empty()) return;
  // The ID goes last because its placeholder stands in the WHERE part, after those of the SET
  // list.
  cols.params().emplace_back(*row.id);
  db().exec(cols.updateSql("IP_BLACKLIST", " = ?", " WHERE ID = ?"), cols.params());
}

void ipbClearExpiry(int64_t id) {
  db().exec(kClearExpiry, {id});
}

void ipbDeleteById(int64_t id) {
  db().exec(kDeleteRule, {id});
}

uint64_t ipbRetireExpired() {
  return db().exec(kRetireExpired);
}

int64_t ipbCount(const IpbListFilter& filter) {
  SqlParams params;
  // Uses the same conditions as ipbSelectPage, so the total and the pages describe the same set of
  // rules.
  std::string where = listConditions(filter, params);
  auto count = db().queryOne(std::string(kCountRules) + where, params);
  return count ? count->i64(0).value_or(0) : 0;
}

std::vector<IpBlacklistRow> ipbSelectPage(const IpbListFilter& filter, int64_t limit, int64_t offset) {
  SqlParams params;
  std::string where = listConditions(filter, params);
  params.emplace_back(limit);
  params.emplace_back(offset);
  return scanIpBlacklist(db().query(std::string(kSelectRules) + where + std::string(kRulesPageTail), params));
}

}  // namespace vemo
