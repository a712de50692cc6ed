#include "members/web_member.hpp"
#include "domain/passwords.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "frame/client_address.hpp"
#include "frame/config.hpp"
#include "frame/db.hpp"
#include "frame/guess_limit.hpp"
#include "frame/redis.hpp"
#include "frame/response.hpp"
#include "frame/session.hpp"
#include "frame/session_store.hpp"
#include "members/member.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/row_lock.hpp"
#include "platform/text.hpp"
#include "platform/timefmt.hpp"
#include "settings/channel.hpp"
#include "settings/system.hpp"

namespace vemo {

namespace members::web {

constexpr std::string_view kSelectIpRecordAny =
    "SELECT ID FROM IP_REGISTER_RECORD WHERE IP_ADDRESS = ? ORDER BY REGISTER_TIME DESC LIMIT 1";
constexpr std::string_view kCountIpRecordsSince =
    "SELECT COUNT(*) FROM IP_REGISTER_RECORD WHERE IP_ADDRESS = ? AND REGISTER_TIME >= DATE_SUB(NOW(), "
    "INTERVAL ? DAY)";
constexpr std::string_view kInsertIpRecord =
    "INSERT INTO IP_REGISTER_RECORD (ID, IP_ADDRESS, MEMBER_ID, REGISTER_TIME) VALUES (?,?,?,?)";

constexpr std::string_view kInsertMember =
    "INSERT INTO MEMBER_INFO (ID, PASSWORD, ADD_TIME, UPDATE_TIME, LEVEL, STATUS, WITHDRAWAL_PWD, "
    "CHANNEL_CODE, CHANNEL_NAME) VALUES (?,?,?,?,1,0,?,?,?)";
constexpr std::string_view kInsertMemberDetail = "INSERT INTO MEMBER_INFO_DETAIL (ID) VALUES (?)";
constexpr std::string_view kUpdateDeviceInfo =
    "UPDATE MEMBER_INFO SET DEVICE_TYPE=?, LAST_LOGIN_IP=?, LAST_LOGIN_COUNTRY=?, LAST_LOGIN_CITY=?, "
    "LAST_LOGIN_TIME=?, UPDATE_TIME=? WHERE ID=?";
constexpr std::string_view kUpdatePassword = "UPDATE MEMBER_INFO SET PASSWORD=? WHERE ID=?";

// DATE_SUB beyond the year 0 gives NULL, which would switch a very long limit off; about 1900 years
// covers every stored registration.
constexpr int64_t kMaxIpLimitQueryDays = 700000;
constexpr std::string_view kIpLimitLockPrefix = "register_ip:";

constexpr std::string_view kSuccess = "SUCCESS";
constexpr std::string_view kPhoneRequired = "手机号不能为空";
constexpr std::string_view kPasswordRequired = "密码不能为空";
constexpr std::string_view kPasswordLength = "密码长度需在6-32位之间";
constexpr std::string_view kIpLimitPermanent = "err_ip_limit_permanent";
constexpr std::string_view kIpLimitPeriodPrefix = "err_ip_limit_period_";
constexpr std::string_view kPhoneRegistered = "手机号已注册，请登录";
constexpr std::string_view kRegisterFailed = "注册失败";
constexpr std::string_view kNotRegistered = "用户未注册";
constexpr std::string_view kWrongPassword = "密码错误";
constexpr std::string_view kAccountClosed = "您的账户已注销";
constexpr std::string_view kPhoneMissing = "请输入手机号码";
constexpr std::string_view kLoginLocked = "登录失败次数过多，账号已锁定，";
constexpr std::string_view kCodeTooSoon = "验证码发送过于频繁，请稍后再试";

constexpr size_t kMinPasswordBytes = 6;
constexpr size_t kMaxPasswordBytes = 32;
// MEMBER_INFO.DEVICE_TYPE: a longer value would fail the one statement that also records the address and
// time of the registration or login.
constexpr size_t kDeviceTypeChars = 255;
// MEMBER_INFO.ID. The public phone-code endpoints key Redis by the phone as sent, so a phone that no
// member can have is refused rather than stored at any size.
constexpr size_t kMemberIdChars = 64;
constexpr int64_t kMemberSessionType = 1;
constexpr unsigned kDuplicateKey = 1062;

int64_t ipRegisterLimitDays() {
  std::string text = systemGetValue(std::string(kKeyIpRegisterLimitDays)).value_or("");
  if (text.empty()) return kDefaultIpRegisterLimitDays;
  return parseInt64(trimWhiteSpace(text)).value_or(kDefaultIpRegisterLimitDays);
}

// A deadlock victim's transaction was rolled back whole, the lock's included: the work guarded by it
// cannot go on as if only one statement had failed.
void rethrowIfTransactionLost(const DbError& e) {
  if (e.code() == kErDeadlock) throw e;
}

// True when an earlier registration from the same address blocks this one; a failed query blocks nothing.
bool ipInLimitPeriod(Connection& conn, const std::string& address, int64_t days) {
  try {
    if (days < 1) return !conn.query(kSelectIpRecordAny, {address}).empty();
    auto rows = conn.query(kCountIpRecordsSince, {address, std::min(days, kMaxIpLimitQueryDays)});
    return !rows.empty() && rows.front().i64(0).value_or(0) > 0;
  } catch (const DbError& e) {
    rethrowIfTransactionLost(e);
    return false;
  }
}

// The limit compares addresses as the column's collation does (letter case aside). Addresses share 256
// lock rows by the first byte of their digest, which keeps the lock table small; two addresses that
// share a row merely wait for each other's check.
std::string ipLimitLockName(std::string_view address) {
  std::string folded(address);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::string(kIpLimitLockPrefix) + md5Hex(folded).substr(0, 2);
}

void saveIpRegisterRecord(Connection& conn, const std::string& address, const std::string& id) {
  try {
    conn.exec(kInsertIpRecord, {newSessionToken(), address, id, nowTimestamp()});
  } catch (const DbError& e) {
    rethrowIfTransactionLost(e);
  }
}

struct Channel {
  std::optional<std::string> code;
  std::optional<std::string> name;
};

// The channel a new member is attributed to: the code as given and the channel's name, when a channel
// (closed ones included) has that code. An unknown code or a failed read attributes nothing.
Channel findChannel(const std::string& code) {
  if (code.empty()) return {};
  try {
    auto channel = channelByCode(code);
    if (!channel) return {};
    return {code, channel->channelName};
  } catch (const DbError&) {
    return {};
  }
}

enum class RegisterOutcome { Created, PhoneTaken, Failed };

// What a new member takes from the settings, read before the registration holds a connection.
struct NewMemberSettings {
  Channel channel;
  std::string pin;
};

NewMemberSettings newMemberSettings(const std::string& channelCode) {
  NewMemberSettings out{findChannel(channelCode),
                        systemGetValue(std::string(kKeyDefaultWithdrawalPwd)).value_or("")};
  if (out.pin.empty()) out.pin = initialWithdrawalPin().value_or("");
  return out;
}

// Creates the member and its detail row. Both inserts share one transaction (the caller's when
// `inTransaction`, else one of their own), so a failed detail insert cannot leave a member without its
// detail, and a registration that lost a race for the same phone meets the primary key and is told the
// phone is taken.
RegisterOutcome memberRegisterCore(Lease& lease, bool inTransaction, const std::string& id,
                                   const std::string& password, const NewMemberSettings& settings) {
  const Channel& channel = settings.channel;
  const std::string& pin = settings.pin;
  auto passwordHash = bcryptHash(password);
  if (!passwordHash) return RegisterOutcome::Failed;
  std::string now = nowTimestamp();
  // Without any configured PIN the member gets none (NULL) rather than the hash of an empty PIN; the
  // withdrawal then sets the default PIN once one is configured.
  std::optional<std::string> pinHash;
  if (!pin.empty()) {
    pinHash = bcryptHash(pin);
    if (!pinHash) return RegisterOutcome::Failed;
  }
  bool memberInserted = false;
  try {
    std::optional<Transaction> tx;
    if (!inTransaction) tx.emplace(lease);
    lease->exec(kInsertMember, {id, *passwordHash, now, now, sqlParam(pinHash), sqlParam(channel.code),
                                sqlParam(channel.name)});
    memberInserted = true;
    lease->exec(kInsertMemberDetail, {id});
    if (tx) tx->commit();
  } catch (const DbError& e) {
    if (!memberInserted && e.code() == kDuplicateKey) return RegisterOutcome::PhoneTaken;
    return RegisterOutcome::Failed;
  }
  // Counted once the member exists, so refused registrations do not count.
  if (channel.code) {
    try {
      channelCountRegistration(*lease, *channel.code);
    } catch (const DbError& e) {
      if (inTransaction) rethrowIfTransactionLost(e);
    }
  }
  return RegisterOutcome::Created;
}

struct memberRegLoginInput {
  std::optional<std::string> phone;
  std::optional<std::string> password;
  std::optional<std::string> channelCode;
  std::optional<std::string> deviceType;
};

memberRegLoginInput readRegLoginInput(const std::string& bodyText) {
  JsonBody body(bodyText);
  return {body.str("phone"), body.str("password"), body.str("channelCode"), body.str("deviceType")};
}

bool blank(const std::optional<std::string>& s) {
  return !s || trimWhiteSpace(*s).empty();
}

std::string joinMessages(const std::vector<std::string_view>& msgs) {
  std::string out;
  for (auto m : msgs) {
    if (!out.empty()) out += "; ";
    out += m;
  }
  return out;
}

void handleRegister(Request& req, Response& res) {
  memberRegLoginInput in = readRegLoginInput(req.body);
  std::vector<std::string_view> msgs;
  if (blank(in.phone)) msgs.push_back(kPhoneRequired);
  if (blank(in.password)) {
    msgs.push_back(kPasswordRequired);
  } else if (in.password->size() < kMinPasswordBytes || in.password->size() > kMaxPasswordBytes) {
    msgs.push_back(kPasswordLength);
  }
  if (!msgs.empty()) return writeResult(res, 400, joinMessages(msgs));
  refuseLongText(in.deviceType, kDeviceTypeChars);

  // The address is looked up before any refusal, so refused attempts fill the location cache too.
  std::string address = ipRemoteHost(req);
  ipLocation location = getIpLocation(address);

  std::string id(trimWhiteSpace(*in.phone));
  const bool limited = systemGetValue(std::string(kKeyIpRegisterLimitEnabled)).value_or("") == "1";
  const int64_t days = limited ? ipRegisterLimitDays() : 0;
  const NewMemberSettings settings = newMemberSettings(in.channelCode.value_or(""));
  {
    // Every statement below runs on this one connection, so a registration never holds one connection
    // while it waits for another. While the limit is on, registrations from one address run one after
    // the other from the check to the address record, all in the lock's transaction; otherwise
    // simultaneous attempts would all pass the check before any is recorded.
    auto lease = db().acquire();
    std::optional<RowLock> addressLock;
    if (limited) {
      addressLock.emplace(lease, ipLimitLockName(address));
      if (ipInLimitPeriod(*lease, address, days)) {
        std::string msg = days == 0 ? std::string(kIpLimitPermanent)
                                    : std::string(kIpLimitPeriodPrefix) + std::to_string(days);
        return writeData(res, 400, msg, "null");
      }
    }

    if (memberFindByID(*lease, id)) return writeResult(res, 7000, kPhoneRegistered);
    switch (memberRegisterCore(lease, limited, id, *in.password, settings)) {
      case RegisterOutcome::Created:
        break;
      case RegisterOutcome::PhoneTaken:
        return writeResult(res, 7000, kPhoneRegistered);
      case RegisterOutcome::Failed:
        return writeResult(res, 7000, kRegisterFailed);
    }
    updateDeviceInfo(*lease, id, in.deviceType, address, location);
    saveIpRegisterRecord(*lease, address, id);
    if (addressLock) addressLock->commit();
  }
  // The member exists now; without a stored session it logs in later.
  auto session = issueMemberToken(id, kMemberSessionType, id);
  if (!session) return writeSysErr(res);
  writeData(res, 0, kSuccess, encodeJson(*session));
}

void handleLogin(Request& req, Response& res) {
  memberRegLoginInput in = readRegLoginInput(req.body);
  std::vector<std::string_view> msgs;
  if (blank(in.phone)) msgs.push_back(kPhoneRequired);
  if (blank(in.password)) msgs.push_back(kPasswordRequired);
  if (!msgs.empty()) return writeResult(res, 400, joinMessages(msgs));
  refuseLongText(in.deviceType, kDeviceTypeChars);

  auto member = memberFindByID(std::string(trimWhiteSpace(*in.phone)));
  if (!member) return writeResult(res, 7000, kNotRegistered);
  // IDs compare without regard to letter case: the session names the member's own ID, not the typed one.
  const std::string id = member->id;
  // Five wrong passwords lock the member ID for the window; no password is checked while it is locked
  // or while the count cannot be kept.
  GuessAttempt attempt(kMemberLoginGuesses, id);
  if (attempt.state() == GuessAttempt::State::Unavailable) return writeSysErr(res);
  if (attempt.state() == GuessAttempt::State::Locked)
    return writeResult(res, 7000, std::string(kLoginLocked) + retryAfterText());
  // Read again now that the attempt has its start: a password changed before then is the one checked,
  // and a change after it refuses the session (see storeSession).
  member = memberFindByID(id);
  if (!member) return writeResult(res, 7000, kNotRegistered);
  std::string stored = member->password.value_or("");
  if (!verifyAdminPassword(*in.password, stored)) {
    attempt.failed();
    return writeResult(res, 7000, kWrongPassword);
  }
  // An older stored form is replaced by a bcrypt hash as soon as the password is known to be right,
  // even when the account turns out to be closed.
  if (!isBcryptHash(stored)) {
    if (auto hash = bcryptHash(*in.password)) {
      try {
        db().exec(kUpdatePassword, {*hash, id});
      } catch (const DbError&) {
      }
    }
  }
  if (member->status.value_or(0) == 1 || member->deleted.value_or(0) == 1) {
    return writeResult(res, 7000, kAccountClosed);
  }
  std::string address = ipRemoteHost(req);
  ipLocation location = getIpLocation(address);
  auto session = issueMemberToken(id, kMemberSessionType, id, attempt.startedMicros());
  if (!session) return writeSysErr(res);
  attempt.succeeded();
  updateDeviceInfo(id, in.deviceType, address, location);
  writeData(res, 0, kSuccess, encodeJson(*session));
}

// The session ends whether its token came in the header or in the cookie.
void handleLogout(Request& req, Response& res) {
  if (!endRequestSession(req)) return writeSysErr(res);
  writeResult(res, 0, kSuccess);
}

// One code per phone per interval; a count that cannot be kept sends nothing.
bool refusedPhoneCode(Response& res, const std::string& phone) {
  switch (takePhoneSendPermit(phone)) {
    case SendPermit::Granted:
      return false;
    case SendPermit::TooSoon:
      writeResult(res, 7000, kCodeTooSoon);
      return true;
    case SendPermit::Unavailable:
      writeSysErr(res);
      return true;
  }
  return true;
}

void handleRegisterPhoneCode(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string phone = body.str("phone").value_or("");
  refuseLongText(phone, kMemberIdChars);
  if (memberFindByID(phone)) return writeResult(res, 7000, kPhoneRegistered);
  if (refusedPhoneCode(res, phone)) return;
  writeData(res, 0, kSuccess, encodeString(generatePhoneCode(phone)));
}

void handleLoginPhoneCode(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string phone = body.str("phone").value_or("");
  if (phone.empty()) return writeResult(res, 7000, kPhoneMissing);
  refuseLongText(phone, kMemberIdChars);
  if (refusedPhoneCode(res, phone)) return;
  writeData(res, 0, kSuccess, encodeString(generatePhoneCode(phone)));
}

}  // namespace members::web

std::string generatePhoneCode(const std::string& phone) {
  std::string code;
  for (int i = 0; i < 6; ++i) code += static_cast<char>('0' + secureRandomInt(0, 9));
  JsonWriter w;
  w.beginObject().field("phoneCode", code).endObject();
  redisSetEx(std::string(kPhoneCodeKeyPrefix) + phone, kPhoneCodeSeconds, w.str());
  return code;
}

std::optional<nlohmann::json> issueMemberToken(const std::string& id, int64_t type,
                                               std::optional<std::string> account,
                                               std::optional<int64_t> loginStartMicros) {
  nlohmann::json acc = account ? nlohmann::json(*account) : nlohmann::json(nullptr);
  return storeSession(SessionKind::Member, std::move(acc), id, type, loginStartMicros);
}

void updateDeviceInfo(Connection& conn, const std::string& id, const std::optional<std::string>& deviceType,
                      const std::string& address, const ipLocation& location) {
  std::string now = nowTimestamp();
  try {
    conn.exec(members::web::kUpdateDeviceInfo, {sqlParam(deviceType), address, sqlParam(location.Country),
                                                sqlParam(location.City), now, now, id});
  } catch (const DbError& e) {
    // Inside a registration's lock the transaction is gone with a deadlock; the caller must know.
    if (e.code() == kErDeadlock) throw;
  }
}

void updateDeviceInfo(const std::string& id, const std::optional<std::string>& deviceType,
                      const std::string& address, const ipLocation& location) {
  try {
    auto lease = db().acquire();
    updateDeviceInfo(*lease, id, deviceType, address, location);
  } catch (const DbError&) {
  }
}

}  // namespace vemo
