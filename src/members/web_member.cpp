#include "members/web_member.hpp"
#include "domain/passwords.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "frame/client_address.hpp"
#include "frame/config.hpp"
#include "frame/db.hpp"
#include "frame/redis.hpp"
#include "frame/response.hpp"
#include "frame/session.hpp"
#include "members/member.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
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

constexpr std::string_view kSelectChannelByCode =
    "SELECT CHANNEL_CODE, CHANNEL_NAME, UV_COUNT, MEMBER_COUNT, ORDER_COUNT, CHANNEL_PATH, APP_PATH, "
    "DELETED, ADD_TIME, UPDATE_TIME FROM CONFIG_CHANNEL WHERE CHANNEL_CODE = ?";
// Relative, so that simultaneous registrations through one channel all count.
constexpr std::string_view kAdvanceChannelOrderCount =
    "UPDATE CONFIG_CHANNEL SET ORDER_COUNT=IFNULL(ORDER_COUNT,0)+1, UPDATE_TIME=NOW() WHERE CHANNEL_CODE=?";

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
constexpr std::string_view kIpLimitLockPrefix = "vemo.ip_register.";
constexpr int kIpLimitLockWaitSeconds = 5;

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

// True when an earlier registration from the same address blocks this one; a failed query blocks nothing.
bool ipInLimitPeriod(const std::string& address, int64_t days) {
  try {
    if (days < 1) return db().queryOne(kSelectIpRecordAny, {address}).has_value();
    auto row = db().queryOne(kCountIpRecordsSince, {address, std::min(days, kMaxIpLimitQueryDays)});
    return row && row->i64(0).value_or(0) > 0;
  } catch (const DbError&) {
    return false;
  }
}

// The limit compares addresses as the column's collation does (letter case aside); the digest keeps the
// name within the server's 64-character limit for lock names.
std::string ipLimitLockName(std::string_view address) {
  std::string folded(address);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::string(kIpLimitLockPrefix) + md5Hex(folded);
}

void saveIpRegisterRecord(const std::string& address, const std::string& id) {
  try {
    db().exec(kInsertIpRecord, {newSessionToken(), address, id, nowTimestamp()});
  } catch (const DbError&) {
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
    auto channels = scanChannels(db().query(kSelectChannelByCode, {code}));
    if (channels.empty()) return {};
    return {code, channels.front().channelName};
  } catch (const DbError&) {
    return {};
  }
}

enum class RegisterOutcome { Created, PhoneTaken, Failed };

// Creates the member and its detail row. Both inserts share one transaction, so a failed detail insert
// cannot leave a member without its detail, and a registration that lost a race for the same phone
// meets the primary key and is told the phone is taken.
RegisterOutcome memberRegisterCore(const std::string& id, const std::string& password,
                                   const std::string& channelCode) {
  Channel channel = findChannel(channelCode);
  auto passwordHash = bcryptHash(password);
  if (!passwordHash) return RegisterOutcome::Failed;
  std::string now = nowTimestamp();
  std::string pin = systemGetValue(std::string(kKeyDefaultWithdrawalPwd)).value_or("");
  if (pin.empty()) pin = initialWithdrawalPin().value_or("");
  // Without any configured PIN the member gets none (NULL) rather than the hash of an empty PIN; the
  // withdrawal then sets the default PIN once one is configured.
  std::optional<std::string> pinHash;
  if (!pin.empty()) {
    pinHash = bcryptHash(pin);
    if (!pinHash) return RegisterOutcome::Failed;
  }
  bool memberInserted = false;
  try {
    auto lease = db().acquire();
    Transaction tx(lease);
    lease->exec(kInsertMember, {id, *passwordHash, now, now, sqlParam(pinHash), sqlParam(channel.code),
                                sqlParam(channel.name)});
    memberInserted = true;
    lease->exec(kInsertMemberDetail, {id});
    tx.commit();
  } catch (const DbError& e) {
    if (!memberInserted && e.code() == kDuplicateKey) return RegisterOutcome::PhoneTaken;
    return RegisterOutcome::Failed;
  }
  // Counted once the member exists, so refused registrations do not count.
  if (channel.code) {
    try {
      db().exec(kAdvanceChannelOrderCount, {*channel.code});
    } catch (const DbError&) {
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
  {
    // While the limit is on, registrations from one address run one after the other from the check to
    // the address record; otherwise simultaneous attempts would all pass the check before any is recorded.
    std::optional<Lease> lockLease;
    std::optional<NamedLock> addressLock;
    if (systemGetValue(std::string(kKeyIpRegisterLimitEnabled)).value_or("") == "1") {
      lockLease.emplace(db().acquire());
      addressLock.emplace(*lockLease, ipLimitLockName(address), kIpLimitLockWaitSeconds);
      int64_t days = ipRegisterLimitDays();
      if (ipInLimitPeriod(address, days)) {
        std::string msg = days == 0 ? std::string(kIpLimitPermanent)
                                    : std::string(kIpLimitPeriodPrefix) + std::to_string(days);
        return writeData(res, 400, msg, "null");
      }
    }

    if (memberFindByID(id)) return writeResult(res, 7000, kPhoneRegistered);
    switch (memberRegisterCore(id, *in.password, in.channelCode.value_or(""))) {
      case RegisterOutcome::Created:
        break;
      case RegisterOutcome::PhoneTaken:
        return writeResult(res, 7000, kPhoneRegistered);
      case RegisterOutcome::Failed:
        return writeResult(res, 7000, kRegisterFailed);
    }
    updateDeviceInfo(id, in.deviceType, address, location);
    saveIpRegisterRecord(address, id);
  }
  writeData(res, 0, kSuccess, encodeJson(issueMemberToken(id, kMemberSessionType, id)));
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
  const std::string& id = member->id;
  std::string stored = member->password.value_or("");
  if (!verifyAdminPassword(*in.password, stored)) return writeResult(res, 7000, kWrongPassword);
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
  updateDeviceInfo(id, in.deviceType, address, location);
  writeData(res, 0, kSuccess, encodeJson(issueMemberToken(id, kMemberSessionType, id)));
}

void handleLogout(Request& req, Response& res) {
  endHeaderSession(req);
  writeResult(res, 0, kSuccess);
}

void handleRegisterPhoneCode(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string phone = body.str("phone").value_or("");
  refuseLongText(phone, kMemberIdChars);
  if (memberFindByID(phone)) return writeResult(res, 7000, kPhoneRegistered);
  writeData(res, 0, kSuccess, encodeString(generatePhoneCode(phone)));
}

void handleLoginPhoneCode(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string phone = body.str("phone").value_or("");
  if (phone.empty()) return writeResult(res, 7000, kPhoneMissing);
  refuseLongText(phone, kMemberIdChars);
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

nlohmann::json issueMemberToken(const std::string& id, int64_t type, std::optional<std::string> account) {
  nlohmann::json acc = account ? nlohmann::json(*account) : nlohmann::json(nullptr);
  return createSession(std::move(acc), id, type);
}

void updateDeviceInfo(const std::string& id, const std::optional<std::string>& deviceType,
                      const std::string& address, const ipLocation& location) {
  std::string now = nowTimestamp();
  try {
    db().exec(members::web::kUpdateDeviceInfo, {sqlParam(deviceType), address, sqlParam(location.Country),
                                                sqlParam(location.City), now, now, id});
  } catch (const DbError&) {
  }
}

}  // namespace vemo
