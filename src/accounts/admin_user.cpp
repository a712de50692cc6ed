#include "accounts/admin_user.hpp"
#include "domain/ids.hpp"
#include "domain/passwords.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <utility>
#include <vector>

#include "frame/client_address.hpp"
#include "frame/config.hpp"
#include "frame/db.hpp"
#include "frame/guess_limit.hpp"
#include "frame/redis.hpp"
#include "frame/session.hpp"
#include "frame/session_store.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/row_lock.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

namespace accounts {

constexpr std::string_view kAdminColumns =
    "ID, ACCOUNT, PASSWORD, IDENTITY_NAME, LAST_LOGIN_TIME, STATUS, TYPE, DELETED, NAME, PHONE, "
    "LAST_LOGIN_IP";
const std::string kSelectAdminById =
    std::string("SELECT ") + std::string(kAdminColumns) + " FROM ADMIN_USER WHERE ID = ?";
const std::string kSelectLiveAdminById =
    std::string("SELECT ") + std::string(kAdminColumns) + " FROM ADMIN_USER WHERE ID = ? AND DELETED = 0";
// The account name must match byte for byte: the column's collation would find "boss" for "BOSS" or
// "boss " while the failure counter is kept per name as typed, giving every variant five guesses of its
// own. Even utf8mb4_bin pads trailing blanks, hence the binary casts; the plain comparison before them
// lets the index find the candidates.
const std::string kSelectAdminByAccount =
    std::string("SELECT ") + std::string(kAdminColumns) +
    " FROM ADMIN_USER WHERE ACCOUNT = ? AND CAST(ACCOUNT AS BINARY) = CAST(? AS BINARY) AND DELETED = 0";
const std::string kSelectAdminPage = std::string("SELECT ") + std::string(kAdminColumns) + " FROM ADMIN_USER";
constexpr std::string_view kCountAdmins = "SELECT COUNT(*) FROM ADMIN_USER";
constexpr std::string_view kAdminListFilter = " WHERE DELETED = 0";
constexpr std::string_view kAdminListPhoneFilter = " AND PHONE like CONCAT('%', ?, '%')";
constexpr std::string_view kDeleteAdmin = "DELETE FROM ADMIN_USER WHERE ID = ?";
constexpr std::string_view kCountLiveAdmins = "SELECT COUNT(*) FROM ADMIN_USER WHERE DELETED = 0";
// Instances starting together against an empty table check and insert under this lock, one at a time.
constexpr std::string_view kBootstrapLock = "bootstrap_admin";
constexpr std::string_view kInsertLoginLog =
    "INSERT INTO ADMIN_LOGIN_LOG (ACCOUNT, IP, STATUS, FAIL_REASON, CREATE_TIME) VALUES (?,?,?,?,?)";
// The unfiltered count is kept by triggers (schema/005_search.sql); a filter's count is the sum over the
// kept accounts that match it (schema/007), compared as the log's column compares them.
constexpr std::string_view kKeptLoginLogCount =
    "SELECT CAST(COALESCE(SUM(ROWS_KEPT), 0) AS SIGNED) FROM LOGIN_LOG_FIGURES";
constexpr std::string_view kKeptAccountRows =
    "SELECT CAST(COALESCE(SUM(ROWS_KEPT), 0) AS SIGNED) FROM LOGIN_LOG_ACCOUNT WHERE ACCOUNT COLLATE "
    "utf8mb4_general_ci LIKE CONCAT('%', ?, '%')";
// Matching accounts holding no more rows than this are read through the account index and sorted; more
// are found walking the time index (which holds the account), where they are dense enough.
constexpr int64_t kFewAccountRows = 50000;
constexpr std::string_view kLoginLogFilter = " WHERE ACCOUNT LIKE CONCAT('%', ?, '%')";
constexpr std::string_view kLoginLogOrder = " ORDER BY CREATE_TIME DESC, ID DESC LIMIT ? OFFSET ?";
// The same order reversed (NULL times first instead of last), for pages in the older half.
constexpr std::string_view kLoginLogOldestFirst = " ORDER BY CREATE_TIME ASC, ID ASC LIMIT ? OFFSET ?";
// A page takes its IDs through an index first and reads only the page's rows.
constexpr std::string_view kLoginLogKeysByTime =
    "WITH k AS (SELECT ID, CREATE_TIME FROM ADMIN_LOGIN_LOG FORCE INDEX (IDX_ADMIN_LOGIN_LOG_TIME_ACCOUNT)";
// The kept accounts that match, those equal in the column's collation once ("Admin" and "admin"), so
// each row of the log is joined once.
constexpr std::string_view kLoginLogKeysByAccount =
    "WITH k AS (SELECT l.ID, l.CREATE_TIME FROM (SELECT DISTINCT ACCOUNT COLLATE utf8mb4_general_ci AS A "
    "FROM LOGIN_LOG_ACCOUNT WHERE ACCOUNT COLLATE utf8mb4_general_ci LIKE CONCAT('%', ?, '%')) a "
    "JOIN ADMIN_LOGIN_LOG l FORCE INDEX (IDX_ADMIN_LOGIN_LOG_ACCOUNT) ON l.ACCOUNT = a.A";
constexpr std::string_view kLoginLogPage =
    ") SELECT l.ID, l.ACCOUNT, l.IP, l.STATUS, l.FAIL_REASON, l.CREATE_TIME FROM ADMIN_LOGIN_LOG l JOIN k ON "
    "l.ID = k.ID ORDER BY k.CREATE_TIME DESC, k.ID DESC";

constexpr int64_t kCookieMaxAge = 43200;

constexpr std::string_view kWrongCredentials = "账号或密码错误";
constexpr std::string_view kLockedReason = "账号已锁定";

struct AdminLoginLogRow {
  int64_t id = 0;
  std::optional<std::string> account, ip;
  std::optional<int64_t> status;
  std::optional<std::string> failReason, createTime;
};

struct AdminUserVO {
  const AdminUserRow& row;
};

AdminUserRow readAdminRow(const Row& r) {
  AdminUserRow a;
  a.id = r.str(0);
  a.account = r.str(1);
  a.password = r.str(2);
  a.identityName = r.str(3);
  a.lastLoginTime = r.time(4);
  a.status = r.str(5);
  a.type = r.i64(6);
  a.deleted = r.i64(7);
  a.name = r.str(8);
  a.phone = r.str(9);
  a.lastLoginIp = r.str(10);
  return a;
}

std::vector<AdminUserRow> scanAdminUsers(const Rows& rows) {
  std::vector<AdminUserRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(readAdminRow(r));
  return out;
}

AdminUserRow readAdminInput(const JsonBody& b) {
  AdminUserRow a;
  a.id = b.str("id");
  a.account = b.str("account");
  a.password = b.str("password");
  a.identityName = b.str("identityName");
  a.lastLoginTime = b.str("lastLoginTime");
  a.status = b.str("status");
  a.type = b.i64("type");
  a.deleted = b.i64("deleted");
  a.name = b.str("name");
  a.phone = b.str("phone");
  a.lastLoginIp = b.str("lastLoginIp");
  return a;
}

void trimField(std::optional<std::string>& v) {
  if (v) *v = std::string(trimBlanks(*v));
}

void trimAdminInput(adminUserInput& in) {
  trimField(in.id);
  trimField(in.password);
  trimField(in.identityName);
  trimField(in.status);
}

// The columns of a row in their fixed order, each present field once.
SelectiveColumns adminColumns(const AdminUserRow& a, bool withId) {
  SelectiveColumns cols;
  if (withId) cols.add("ID", a.id);
  cols.add("ACCOUNT", a.account)
      .add("PASSWORD", a.password)
      .add("IDENTITY_NAME", a.identityName)
      .add("LAST_LOGIN_TIME", a.lastLoginTime)
      .add("STATUS", a.status)
      .add("TYPE", a.type)
      .add("DELETED", a.deleted)
      .add("NAME", a.name)
      .add("PHONE", a.phone)
      .add("LAST_LOGIN_IP", a.lastLoginIp);
  return cols;
}

std::string mustHash(std::string_view password) {
  auto hash = bcryptHash(password);
  if (!hash) throw DbError("password hashing failed");
  return *hash;
}

}  // namespace accounts

void writeJson(JsonWriter& w, const AdminUserRow& a) {
  // Stored password values never leave the service.
  w.beginObject()
      .field("id", a.id)
      .key("account")
      .value(a.account)
      .key("password")
      .null()
      .field("identityName", a.identityName)
      .field("lastLoginTime", a.lastLoginTime)
      .field("status", a.status)
      .field("type", a.type)
      .field("deleted", a.deleted)
      .field("name", a.name)
      .field("phone", a.phone)
      .field("lastLoginIp", a.lastLoginIp)
      .endObject();
}

namespace accounts {

void writeJson(JsonWriter& w, const AdminUserVO& vo) {
  const AdminUserRow& a = vo.row;
  w.beginObject()
      .field("id", a.id)
      .field("account", a.account)
      .field("identityName", a.identityName)
      .field("status", a.status)
      .field("lastLoginTime", a.lastLoginTime)
      .field("type", a.type)
      .field("name", a.name)
      .field("phone", a.phone)
      .field("lastLoginIp", a.lastLoginIp)
      .endObject();
}

void writeJson(JsonWriter& w, const AdminLoginLogRow& l) {
  w.beginObject()
      .field("id", l.id)
      .field("account", l.account)
      .field("ip", l.ip)
      .field("status", l.status)
      .field("failReason", l.failReason)
      .field("createTime", l.createTime)
      .endObject();
}

// The caller's account: the one the authentication stage checked the session against, else read by the
// session's ID.
std::optional<AdminUserRow> callerAccount(const Request& req) {
  if (const authInfo* a = authOf(req); a && a->admin) return *a->admin;
  return adminUserByID(attrStr(req, "id"));
}

void adminLogLogin(const std::string& account, const std::string& ip, int status,
                   std::optional<std::string_view> reason) {
  try {
    db().exec(kInsertLoginLog,
              {account, ip, int64_t{status},
               reason ? SqlParam(std::string(*reason)) : SqlParam(std::monostate{}), nowTimestamp()});
  } catch (const DbError&) {
    // The log never makes a login fail.
  }
}

void handleList(Request& req, Response& res) {
  JsonBody body(req.body);
  Page page = readPage(body, PageRule::ExactFromFirstRow, 0);
  std::string phone = jsonToStr(body.object("param").find("phone"));
  std::string filter(kAdminListFilter);
  SqlParams params;
  if (!phone.empty()) {
    filter += kAdminListPhoneFilter;
    params.push_back(phone);
  }
  auto count = db().queryOne(std::string(kCountAdmins) + filter, params);
  int64_t total = count ? count->i64(0).value_or(0) : 0;
  // The database would take a negative LIMIT bound as a parameter; the listing refuses it instead.
  if (!page.offset) throw DbError("negative page size");
  params.insert(params.end(), {SqlParam(page.pageSize), SqlParam(*page.offset)});
  auto rows = scanAdminUsers(db().query(kSelectAdminPage + filter + " LIMIT ? OFFSET ?", params));
  auto info =
      buildPageInfo(encodeList(rows), static_cast<int64_t>(rows.size()), page.pageNum, page.pageSize, total);
  writePage(res, PageMeta{0, "success", total, info.pages, page.pageNum, page.pageSize}, encodeRecord(info));
}

void handleAdd(Request& req, Response& res) {
  adminUserInput in = readAdminInput(JsonBody(req.body));
  trimAdminInput(in);
  in.id = newRecordId();
  if (in.password && !in.password->empty()) in.password = mustHash(*in.password);
  auto cols = adminColumns(in, true);
  db().exec(cols.insertSql("ADMIN_USER"), cols.params());
  writeResult(res, 0, "SUCCESS");
}

void handleUpdate(Request& req, Response& res) {
  adminUserInput in = readAdminInput(JsonBody(req.body));
  trimAdminInput(in);
  if (in.password) {
    if (in.password->empty())
      in.password.reset();
    else if (!isBcryptHash(*in.password))
      in.password = mustHash(*in.password);
  }
  adminUserUpdateSelective(in);
  // A new password, a disabled or a deleted account ends the account's sessions (the caller's own
  // session survives its own password change). The change itself is stored; a failure to end the
  // sessions is not reported as success.
  bool disabled = in.status && !statusEnabled(*in.status);
  bool deleted = in.deleted && *in.deleted != 0;
  if (in.id && (in.password || disabled || deleted) &&
      !endAccountSessions(SessionKind::Admin, *in.id, attrStr(req, "token")))
    return writeSysErr(res);
  writeResult(res, 0, "SUCCESS");
}

void handleDelete(Request& req, Response& res) {
  auto id = JsonBody(req.body).str("id");
  if (!id || id->empty()) return writeResult(res, 1, "id 不能为空");
  db().exec(kDeleteAdmin, {*id});
  if (!endAccountSessions(SessionKind::Admin, *id, "")) return writeSysErr(res);
  writeResult(res, 0, "SUCCESS");
}

void handleLogin(Request& req, Response& res) {
  JsonBody body(req.body);
  auto account = body.str("account");
  auto password = body.str("password");
  std::string problems;
  if (!account || trimBlanks(*account).empty()) problems = "账号不能为空";
  if (!password || trimBlanks(*password).empty())
    problems += problems.empty() ? "密码不能为空" : "; 密码不能为空";
  if (!problems.empty()) return writeResult(res, 400, problems);

  std::string ip = clientIPOf(req);
  // The attempt holds a place in the name's failure count while its password is checked. Without Redis
  // no password is checked at all: the lock-out could not be kept.
  GuessAttempt attempt(kAdminLoginGuesses, *account);
  if (attempt.state() == GuessAttempt::State::Unavailable) return writeSysErr(res);
  if (attempt.state() == GuessAttempt::State::Locked) {
    adminLogLogin(*account, ip, 0, kLockedReason);
    return writeResult(res, 7000, "登录失败次数过多，账号已锁定，请 15 分钟后再试");
  }
  auto user = adminUserByAccount(*account);
  if (!user) {
    attempt.failed();
    adminLogLogin(*account, ip, 0, kWrongCredentials);
    return writeResult(res, 7000, "用户名或密码错误");
  }
  std::string stored = user->password.value_or("");
  if (!verifyAdminPassword(*password, stored)) {
    attempt.failed();
    adminLogLogin(*account, ip, 0, kWrongCredentials);
    return writeResult(res, 7000, "用户名或密码错误");
  }
  if (!isBcryptHash(stored)) {
    // An older stored form matched: replace it with a bcrypt hash now that the password is known.
    if (auto hash = bcryptHash(*password)) {
      AdminUserRow upgrade;
      upgrade.id = user->id;
      upgrade.password = *hash;
      try {
        adminUserUpdateSelective(upgrade);
      } catch (const DbError&) {
      }
    }
  }
  if (!adminAccountEnabled(*user)) return writeResult(res, 7000, "用户已注销");
  // A session that cannot be stored is never handed out.
  auto record = storeSession(SessionKind::Admin,
                             user->account ? nlohmann::json(*user->account) : nlohmann::json(*account),
                             user->id, user->type.value_or(2), attempt.startedMicros());
  if (!record) return writeSysErr(res);
  AdminUserRow touch;
  touch.id = user->id;
  touch.lastLoginTime = nowTimestamp();
  try {
    adminUserUpdateSelective(touch);
  } catch (const DbError&) {
  }
  attempt.succeeded();
  adminLogLogin(*account, ip, 1, std::nullopt);
  res.addHeader("Set-Cookie", "token=" + (*record)["token"].get<std::string>() + "; Path=/; Max-Age=" +
                                  std::to_string(kCookieMaxAge) + "; HttpOnly; Secure; SameSite=Lax");
  writeData(res, 0, "SUCCESS", encodeJson(*record));
}

void handleLoginLog(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string account = jsonToStr(body.object("param").find("account"));
  SqlParams params;
  params.reserve(4);  // one growth fewer; also keeps GCC 12 from a false uninitialised-string warning
  if (!account.empty()) params.emplace_back(account);
  auto lease = db().acquire();
  // The count and the page read one snapshot, so a page counted from the oldest end is the page asked.
  lease->exec(kRepeatableRead, {});
  Transaction tx(lease);
  const int64_t total = countOf(*lease, account.empty() ? kKeptLoginLogCount : kKeptAccountRows, params);
  Page paging = readPage(body, PageRule::Clamped, 20);
  std::string keys(kLoginLogKeysByTime);
  std::string_view filter;
  if (!account.empty()) {
    filter = kLoginLogFilter;
    if (total <= kFewAccountRows) {
      keys = kLoginLogKeysByAccount;
      params.emplace_back(account);
    }
  }
  std::vector<AdminLoginLogRow> rows;
  // Past the last row (or with no row at all) the page is empty without reading the log; a page in the
  // older half is read oldest first (NULL times first instead of last).
  if (const auto window = pageWindow(total, *paging.offset, paging.pageSize)) {
    params.push_back(window->limit);
    params.push_back(window->offset);
    const std::string_view order = window->fromEnd ? kLoginLogOldestFirst : kLoginLogOrder;
    for (const auto& r :
         lease->query(keys + std::string(filter) + std::string(order) + std::string(kLoginLogPage), params)) {
      rows.push_back({r.i64(0).value_or(0), r.str(1), r.str(2), r.i64(3), r.str(4), r.time(5)});
    }
  }
  tx.commit();
  writePage(
      res,
      PageMeta{0, "success", total, pageCountOf(total, paging.pageSize), paging.pageNum, paging.pageSize},
      itemsWrapper(encodeList(rows)));
}

// The token may have come in the header or in the cookie: either way the session ends. A session that
// could not be deleted is not reported as ended.
void handleLogout(Request& req, Response& res) {
  if (!endRequestSession(req)) return writeSysErr(res);
  writeResult(res, 0, "SUCCESS");
}

void handleSession(Request& req, Response& res) {
  if (attrStr(req, "id").empty()) return writeData(res, 401, "未登录");
  auto user = callerAccount(req);
  if (!user) return writeData(res, 401, "用户不存在");
  writeData(res, 0, "SUCCESS", encodeRecord(AdminUserVO{*user}));
}

void handleUpdatePassword(Request& req, Response& res) {
  JsonBody body(req.body);
  auto oldPassword = body.str("oldPassword");
  auto password = body.str("password");
  if (!oldPassword || oldPassword->empty()) return writeResult(res, 500, "请输入当前密码");
  if (!password || password->size() < 6) return writeResult(res, 500, "新密码至少6位");
  if (attrStr(req, "id").empty()) return writeResult(res, 401, "未登录");
  auto user = callerAccount(req);
  if (!user) return writeResult(res, 500, "用户不存在");
  if (!verifyAdminPassword(*oldPassword, user->password.value_or(""))) {
    return writeResult(res, 500, "当前密码不正确");
  }
  AdminUserRow change;
  change.id = user->id;
  change.password = mustHash(*password);
  adminUserUpdateSelective(change);
  // Every other session of the account ends: whoever knew the old password is logged out.
  if (user->id && !endAccountSessions(SessionKind::Admin, *user->id, attrStr(req, "token")))
    return writeSysErr(res);
  writeResult(res, 0, "SUCCESS");
}

}  // namespace accounts

std::optional<AdminUserRow> adminUserByID(std::string_view id) {
  std::string_view trimmed = trimBlanks(id);
  if (trimmed.empty()) return std::nullopt;
  auto row = db().queryOne(accounts::kSelectAdminById, {std::string(trimmed)});
  if (!row) return std::nullopt;
  return accounts::readAdminRow(*row);
}

std::optional<AdminUserRow> liveAdminUserByID(const std::string& id) {
  if (id.empty()) return std::nullopt;
  auto row = db().queryOne(accounts::kSelectLiveAdminById, {id});
  if (!row) return std::nullopt;
  return accounts::readAdminRow(*row);
}

std::optional<AdminUserRow> adminUserByAccount(const std::string& account) {
  auto row = db().queryOne(accounts::kSelectAdminByAccount, {account, account});
  if (!row) return std::nullopt;
  return accounts::readAdminRow(*row);
}

void adminUserUpdateSelective(const AdminUserRow& row) {
  if (!row.id) return;
  auto cols = accounts::adminColumns(row, false);
  if (cols.empty()) return;
  cols.params().push_back(*row.id);
  db().exec(cols.updateSql("ADMIN_USER", " = ?", " WHERE ID = ?"), cols.params());
}

bool statusEnabled(std::string_view status) {
  return !status.empty() && status.back() == '1';
}

bool adminAccountEnabled(const AdminUserRow& row) {
  return row.status && statusEnabled(*row.status);
}

void ensureBootstrapAdmin() {
  std::string account = envOr("BOOTSTRAP_ADMIN_ACCOUNT", "");
  std::string password = envOr("BOOTSTRAP_ADMIN_PASSWORD", "");
  if (account.empty() || password.empty()) return;
  try {
    auto lease = db().acquire();
    RowLock lock(lease, accounts::kBootstrapLock);
    auto live = lease->query(accounts::kCountLiveAdmins, {});
    if (!live.empty() && live.front().i64(0).value_or(0) > 0) return;
    auto hash = bcryptHash(password);
    if (!hash) {
      logLine("bootstrap administrator not created: the password cannot be hashed (over 72 bytes?)");
      return;
    }
    AdminUserRow admin;
    admin.id = newRecordId();
    admin.account = account;
    admin.password = *hash;
    admin.status = "1";
    admin.type = 1;
    admin.deleted = 0;
    auto cols = accounts::adminColumns(admin, true);
    lease->exec(cols.insertSql("ADMIN_USER"), cols.params());
    lock.commit();
    logLine("created the first administrator account " + account);
  } catch (const DbError& e) {
    logLine(std::string("bootstrap administrator not created: ") + e.what());
  }
}

}  // namespace vemo
