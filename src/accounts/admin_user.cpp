#include "accounts/admin_user.hpp"
#include "domain/ids.hpp"
#include "domain/passwords.hpp"

#include <cstdio>
#include <ctime>
#include <iterator>
#include <utility>
#include <vector>

#include "frame/client_address.hpp"
#include "frame/config.hpp"
#include "frame/db.hpp"
#include "frame/redis.hpp"
#include "frame/session.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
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
constexpr std::string_view kBootstrapLock = "vemo.bootstrap_admin";
constexpr int kBootstrapLockWaitSeconds = 5;
constexpr std::string_view kInsertLoginLog =
    "INSERT INTO ADMIN_LOGIN_LOG (ACCOUNT, IP, STATUS, FAIL_REASON, CREATE_TIME) VALUES (?,?,?,?,?)";
constexpr std::string_view kCountLoginLog = "SELECT COUNT(*) FROM ADMIN_LOGIN_LOG";
constexpr std::string_view kLoginLogFilter = " WHERE ACCOUNT LIKE CONCAT('%', ?, '%')";
constexpr std::string_view kLoginLogOrder = " ORDER BY CREATE_TIME DESC, ID DESC LIMIT ? OFFSET ?";
// A deep page takes its IDs through the (time, ID) index first and reads only the page's rows.
constexpr std::string_view kLoginLogKeys = "WITH k AS (SELECT ID, CREATE_TIME FROM ADMIN_LOGIN_LOG";
constexpr std::string_view kLoginLogPage =
    ") SELECT l.ID, l.ACCOUNT, l.IP, l.STATUS, l.FAIL_REASON, l.CREATE_TIME FROM ADMIN_LOGIN_LOG l JOIN k ON "
    "l.ID = k.ID ORDER BY k.CREATE_TIME DESC, k.ID DESC";

constexpr std::string_view kFailKeyPrefix = "admin:login:fail:";
constexpr int64_t kFailWindowSeconds = 900;
constexpr int64_t kLockThreshold = 5;
constexpr int64_t kCookieMaxAge = 43200;

constexpr std::string_view kWrongCredentials = "账号或密码错误";
constexpr std::string_view kLockedReason = "账号已锁定";

// Every password check first takes a place in the failure counter, atomically with the lock test, so
// guesses sent at once cannot all pass the test before the first of them has failed: at most five are
// ever checked. A brand-new counter gets its window here (a place never given back must not stay for
// ever); an existing counter keeps its own. A counter that is not a decimal integer starts again.
// Answers -1 while locked, else the counter with this attempt's place.
constexpr std::string_view kTakePlaceScript =
    "local v = redis.call('GET', KEYS[1]) "
    "if v and string.match(v, '^%-?%d+$') then "
    "  if tonumber(v) >= tonumber(ARGV[1]) then return -1 end "
    "  local n = redis.call('INCR', KEYS[1]) "
    "  if redis.call('TTL', KEYS[1]) < 0 then redis.call('EXPIRE', KEYS[1], ARGV[2]) end "
    "  return n "
    "end "
    "redis.call('SET', KEYS[1], '1', 'EX', ARGV[2]) return 1";
// A failed check keeps its place and restarts the window; a counter gone meanwhile (a login cleared it)
// starts again at one.
constexpr std::string_view kKeepPlaceScript =
    "if redis.call('EXISTS', KEYS[1]) == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) "
    "else redis.call('SET', KEYS[1], '1', 'EX', ARGV[1]) end return 1";
// An attempt that neither failed nor logged in (a disabled account, a database failure) gives its place
// back, leaving the counter's window as it was.
constexpr std::string_view kGiveBackPlaceScript =
    "local n = redis.call('DECR', KEYS[1]) if n <= 0 then redis.call('DEL', KEYS[1]) end return n";
// Counts a failure whose place could not be taken (Redis failed then) in one atomic step.
constexpr std::string_view kIncrementFailScript =
    "local n = redis.call('INCR', KEYS[1]) redis.call('EXPIRE', KEYS[1], ARGV[1]) return n";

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

std::string failKey(const std::string& account) {
  return std::string(kFailKeyPrefix) + account;
}

RedisReply runScript(std::string_view script, const std::string& key, std::vector<std::string> args) {
  std::vector<std::string> command{"EVAL", std::string(script), "1", key};
  command.insert(command.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return redisGet().exec(command);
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

// A login attempt's place in the failure counter of its account name, taken by `adminLoginLocked`.
// Unless the attempt is counted as a failure or cleared by a login, the place is given back when the
// attempt ends (also by an exception).
class CounterPlace {
 public:
  CounterPlace() = default;
  CounterPlace(const CounterPlace&) = delete;
  CounterPlace& operator=(const CounterPlace&) = delete;
  ~CounterPlace() {
    if (!key_) return;
    try {
      runScript(kGiveBackPlaceScript, *key_, {});
    } catch (...) {
      // A place not given back lapses with the counter's window.
    }
  }
  void take(std::string key) { key_ = std::move(key); }
  // True when a place was held; it is no longer given back.
  bool keep() { return std::exchange(key_, std::nullopt).has_value(); }

 private:
  std::optional<std::string> key_;
};

// True while the name is locked (five places taken); otherwise takes the attempt's place. With Redis
// failing the attempt goes on without a place, as an unlocked one.
bool adminLoginLocked(const std::string& account, CounterPlace& place) {
  if (trimBlanks(account).empty()) return false;
  auto reply = runScript(kTakePlaceScript, failKey(account),
                         {std::to_string(kLockThreshold), std::to_string(kFailWindowSeconds)});
  if (!reply.ok() || !reply.value.isInt()) return false;
  if (reply.value.integer() < 0) return true;
  place.take(failKey(account));
  return false;
}

// The attempt failed: it stays counted, the window restarts, and it is logged.
void adminMarkLoginFail(const std::string& account, const std::string& ip, std::string_view reason,
                        CounterPlace& place) {
  const std::string key = failKey(account);
  const std::string window = std::to_string(kFailWindowSeconds);
  if (place.keep()) {
    runScript(kKeepPlaceScript, key, {window});
  } else if (!runScript(kIncrementFailScript, key, {window}).ok()) {
    // A counter holding something that is not a number starts again at one.
    redisSetEx(key, kFailWindowSeconds, "1");
  }
  adminLogLogin(account, ip, 0, reason.empty() ? kWrongCredentials : reason);
}

void adminClearLoginFail(const std::string& account, CounterPlace& place) {
  place.keep();
  redisDel(failKey(account));
}

void handleList(Request& req, Response& res) {
  JsonBody body(req.body);
  int64_t pageNum = body.i64("pageNum").value_or(0);
  int64_t pageSize = body.i64("pageSize").value_or(0);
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
  if (pageSize < 0) throw DbError("negative page size");
  params.insert(params.end(), {SqlParam(pageSize), SqlParam(pageOffset(pageNum, pageSize))});
  auto rows = scanAdminUsers(db().query(kSelectAdminPage + filter + " LIMIT ? OFFSET ?", params));
  auto info = buildPageInfo(encodeList(rows), static_cast<int64_t>(rows.size()), pageNum, pageSize, total);
  writePage(res, PageMeta{0, "success", total, info.pages, pageNum, pageSize}, encodeRecord(info));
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
  writeResult(res, 0, "SUCCESS");
}

void handleDelete(Request& req, Response& res) {
  auto id = JsonBody(req.body).str("id");
  if (!id || id->empty()) return writeResult(res, 1, "id 不能为空");
  db().exec(kDeleteAdmin, {*id});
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
  CounterPlace place;
  if (adminLoginLocked(*account, place)) {
    adminLogLogin(*account, ip, 0, kLockedReason);
    return writeResult(res, 7000, "登录失败次数过多，账号已锁定，请 15 分钟后再试");
  }
  auto user = adminUserByAccount(*account);
  if (!user) {
    adminMarkLoginFail(*account, ip, kWrongCredentials, place);
    return writeResult(res, 7000, "用户名或密码错误");
  }
  std::string stored = user->password.value_or("");
  if (!verifyAdminPassword(*password, stored)) {
    adminMarkLoginFail(*account, ip, kWrongCredentials, place);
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
  if (!user->status || user->status->empty() || user->status->back() != '1') {
    return writeResult(res, 7000, "用户已注销");
  }
  AdminUserRow touch;
  touch.id = user->id;
  touch.lastLoginTime = nowTimestamp();
  try {
    adminUserUpdateSelective(touch);
  } catch (const DbError&) {
  }
  adminClearLoginFail(*account, place);
  adminLogLogin(*account, ip, 1, std::nullopt);
  nlohmann::json record =
      createSession(user->account ? nlohmann::json(*user->account) : nlohmann::json(*account),
                    user->id ? nlohmann::json(*user->id) : nlohmann::json(nullptr), user->type.value_or(2));
  res.addHeader("Set-Cookie", "token=" + record["token"].get<std::string>() + "; Path=/; Max-Age=" +
                                  std::to_string(kCookieMaxAge) + "; HttpOnly; Secure; SameSite=Lax");
  writeData(res, 0, "SUCCESS", encodeJson(record));
}

void handleLoginLog(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string account = jsonToStr(body.object("param").find("account"));
  std::string filter;
  SqlParams params;
  if (!account.empty()) {
    filter = kLoginLogFilter;
    params.push_back(account);
  }
  auto count = db().queryOne(std::string(kCountLoginLog) + filter, params);
  int64_t total = count ? count->i64(0).value_or(0) : 0;
  Paging paging = pagingFrom(body, 20);
  params.push_back(paging.pageSize);
  params.push_back(paging.offset());
  std::vector<AdminLoginLogRow> rows;
  for (const auto& r : db().query(
           std::string(kLoginLogKeys) + filter + std::string(kLoginLogOrder) + std::string(kLoginLogPage),
           params)) {
    rows.push_back({r.i64(0).value_or(0), r.str(1), r.str(2), r.i64(3), r.str(4), r.time(5)});
  }
  writePage(
      res,
      PageMeta{0, "success", total, pageCountOf(total, paging.pageSize), paging.pageNum, paging.pageSize},
      itemsWrapper(encodeList(rows)));
}

void handleLogout(Request& req, Response& res) {
  endHeaderSession(req);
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

void ensureBootstrapAdmin() {
  std::string account = envOr("BOOTSTRAP_ADMIN_ACCOUNT", "");
  std::string password = envOr("BOOTSTRAP_ADMIN_PASSWORD", "");
  if (account.empty() || password.empty()) return;
  try {
    auto lease = db().acquire();
    NamedLock lock(lease, std::string(accounts::kBootstrapLock), accounts::kBootstrapLockWaitSeconds);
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
    logLine("created the first administrator account " + account);
  } catch (const DbError& e) {
    logLine(std::string("bootstrap administrator not created: ") + e.what());
  }
}

}  // namespace vemo
