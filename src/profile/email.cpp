#include "profile/email.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "frame/config.hpp"
#include "frame/db.hpp"
#include "frame/guess_limit.hpp"
#include "frame/response.hpp"
#include "frame/session.hpp"
#include "frame/session_store.hpp"
#include "members/member.hpp"
#include "members/store.hpp"
#include "members/web_member.hpp"
#include "platform/crypto.hpp"
#include "platform/curl.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

namespace profile::email {

constexpr std::string_view kDeleteMemberCodes =
    "DELETE FROM EMAIL_VERIFICATION WHERE MEMBER_ID = ? AND TYPE = ?";
constexpr std::string_view kInsertCode =
    "INSERT INTO EMAIL_VERIFICATION (ID, EMAIL, CODE, MEMBER_ID, TYPE, EXPIRE_TIME, CREATE_TIME) "
    "VALUES (?,?,?,?,?,?,?)";
// The live codes of one address and type, locked so that concurrent checks of that address run one after
// the other: a code is used at most once and no more wrong guesses are checked than the limit allows.
// EMAIL compares by the column's case-insensitive collation, like the member look-up by address.
constexpr std::string_view kSelectLiveCodes =
    "SELECT ID, CODE FROM EMAIL_VERIFICATION WHERE EMAIL = ? AND TYPE = ? AND EXPIRE_TIME > ? "
    "AND FAILED_ATTEMPTS < ? ORDER BY CREATE_TIME DESC FOR UPDATE";
constexpr std::string_view kDeleteCode = "DELETE FROM EMAIL_VERIFICATION WHERE ID = ?";
constexpr std::string_view kCountWrongGuess =
    "UPDATE EMAIL_VERIFICATION SET FAILED_ATTEMPTS = FAILED_ATTEMPTS + 1 "
    "WHERE EMAIL = ? AND TYPE = ? AND EXPIRE_TIME > ?";
constexpr std::string_view kDeleteGuessedCodes =
    "DELETE FROM EMAIL_VERIFICATION WHERE EMAIL = ? AND TYPE = ? AND FAILED_ATTEMPTS >= ?";

constexpr std::string_view kTypeBind = "BIND";
constexpr std::string_view kTypeReset = "RESET";

constexpr int64_t kCodeSeconds = 300;
constexpr int64_t kExpireMinutes = 5;
// A six-digit code is guessed right by chance with 5 in 900,000 tries at most.
constexpr int64_t kMaxWrongGuesses = 5;
constexpr size_t kMinPasswordBytes = 6;

constexpr std::string_view kSuccess = "SUCCESS";
constexpr std::string_view kCodeIssued = "ok";
constexpr std::string_view kLoginFirst = "请先登录";
constexpr std::string_view kNoSuchMember = "用户不存在";
constexpr std::string_view kEmailRequired = "err_email_required";
constexpr std::string_view kCodeRequired = "err_code_required";
constexpr std::string_view kEmailOrCodeRequired = "err_email_or_code_required";
constexpr std::string_view kResetFieldsRequired = "err_email_code_password_required";
constexpr std::string_view kInvalidEmail = "err_invalid_email";
constexpr std::string_view kAlreadyBound = "err_email_already_bound";
constexpr std::string_view kNotRegistered = "err_email_not_registered";
constexpr std::string_view kCodeInvalid = "err_code_invalid_or_expired";
constexpr std::string_view kPasswordTooShort = "err_password_too_short";
constexpr std::string_view kTooManyRequests = "err_too_many_requests";

// What a handler answers: a DataResult, or the plain Result of a system failure (no data).
struct Reply {
  int code;
  std::string_view msg;
  std::optional<std::string> data = "null";
};

Reply refuse(int code, std::string_view msg) {
  return {code, msg};
}

Reply systemBusy() {
  return {8000, kSysErrMsg, std::nullopt};
}

Reply done() {
  return {0, kSuccess, encodeString("ok")};
}

Reply codeIssued() {
  JsonWriter w;
  w.beginObject().field("expireMinutes", kExpireMinutes).endObject();
  return {0, kCodeIssued, w.take()};
}

// Database failures thrown by a handler reach the route wrapper, which answers the system error.
void answer(Response& res, const Reply& r) {
  if (r.data) return writeData(res, r.code, r.msg, *r.data);
  writeResult(res, r.code, r.msg);
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool allOf(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return isAsciiAlnum(c) || extra.find(c) != std::string_view::npos; });
}

std::string trimmed(const std::optional<std::string>& s) {
  return s ? std::string(trimWhiteSpace(*s)) : std::string();
}

bool missing(const std::optional<std::string>& s) {
  return !s || s->empty();
}

std::string emailGenerateCode() {
  return std::to_string(secureRandomInt(100000, 999999));
}

// Stores a new code, replacing the member's earlier codes of the type. Both statements share one
// transaction and a failure is thrown: the caller must not announce a code that was never stored.
void emailSaveCode(const std::string& address, const std::string& code, const std::string& memberId,
                   std::string_view type) {
  std::time_t now = nowSeconds();
  auto lease = db().acquire();
  Transaction tx(lease);
  if (!memberId.empty()) lease->exec(kDeleteMemberCodes, {memberId, std::string(type)});
  std::optional<std::string> owner;
  if (!memberId.empty()) owner = memberId;
  lease->exec(kInsertCode, {newSessionToken(), address, code, sqlParam(owner), std::string(type),
                            timestamp(now + kCodeSeconds), timestamp(now)});
  tx.commit();
}

enum class CodeUse { Consume, Keep };

// True when a live code of the address and type equals `code` exactly; with Consume the matched code is
// deleted. A wrong code counts against every live code of the address and type, and a code that has
// seen kMaxWrongGuesses wrong ones is deleted, so it cannot be found by trying all six-digit numbers.
// The count lives on the code rows: it ends with them, starts afresh with a new code, and sees exactly
// the rows the check would match. A failed read counts as no match.
bool emailVerifyCode(const std::string& address, std::string_view type, const std::string& code,
                     CodeUse use) {
  std::string now = nowTimestamp();
  std::string typeText(type);
  try {
    auto lease = db().acquire();
    Transaction tx(lease);
    Rows live = lease->query(kSelectLiveCodes, {address, typeText, now, kMaxWrongGuesses});
    for (const Row& row : live) {
      if (row.text(1) != code) continue;
      if (use == CodeUse::Consume) lease->exec(kDeleteCode, {row.required(0)});
      tx.commit();
      return true;
    }
    if (!live.empty()) {
      lease->exec(kCountWrongGuess, {address, typeText, now});
      lease->exec(kDeleteGuessedCodes, {address, typeText, kMaxWrongGuesses});
    }
    tx.commit();
  } catch (const DbError&) {
  }
  return false;
}

struct SmtpSettings {
  std::string url;
  std::string user;
  std::string password;
  std::string from;  // header From as configured; the envelope sender is its address
};

constexpr long kSmtpConnectTimeoutMs = 5000;
constexpr long kSmtpTotalTimeoutMs = 20000;

std::optional<SmtpSettings> smtpSettingsFromEnv() {
  SmtpSettings s{envOr("SMTP_URL", ""), envOr("SMTP_USER", ""), envOr("SMTP_PASSWORD", ""), ""};
  if (s.url.empty()) return std::nullopt;
  s.from = envOr("SMTP_FROM", s.user);
  // The sender goes into a header line, so a line break in it would let it add headers of its own.
  if (s.from.empty() || s.from.find_first_of("\r\n") != std::string::npos) {
    logLine("SMTP_FROM (or SMTP_USER) must hold one sender address; e-mail codes are stored only");
    return std::nullopt;
  }
  return s;
}

const std::optional<SmtpSettings>& smtpSettings() {
  static const std::optional<SmtpSettings> settings = smtpSettingsFromEnv();
  return settings;
}

// "Name <a@b>" or "a@b" to "<a@b>", the form of the SMTP envelope.
std::string envelopeAddress(std::string_view from) {
  size_t open = from.rfind('<');
  size_t close = from.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    from = from.substr(open + 1, close - open - 1);
  }
  return "<" + std::string(trimWhiteSpace(from)) + ">";
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string mailDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm);
  return std::string(buf, n);
}

std::string codeMailBody(std::string_view code, std::string_view type) {
  std::string c(code);
  if (type == kTypeReset) {
    return "您正在重置密码，验证码：" + c + "，5分钟内有效。如非本人操作，请忽略本邮件。\r\n\r\n" +
           "Your password reset code is " + c +
           ". It is valid for 5 minutes. If you did not ask for it, ignore this message.\r\n";
  }
  return "您正在绑定邮箱，验证码：" + c + "，5分钟内有效。\r\n\r\n" +
         "Your code for binding this e-mail address is " + c + ". It is valid for 5 minutes.\r\n";
}

// The whole message with CRLF line ends; the text travels base64-encoded so that no server has to
// carry 8-bit data.
std::string codeMail(const SmtpSettings& s, const std::string& to, std::string_view code,
                     std::string_view type) {
  std::string envelope = envelopeAddress(s.from);  // "<local@domain>"
  size_t at = envelope.rfind('@');
  std::string domain = at == std::string::npos ? "" : envelope.substr(at + 1, envelope.size() - at - 2);
  if (domain.empty()) domain = "localhost";
  std::string msg;
  msg += "Date: " + mailDate(nowSeconds()) + "\r\n";
  msg += "From: " + s.from + "\r\n";
  msg += "To: <" + to + ">\r\n";
  msg += "Message-ID: <" + newSessionToken() + "@" + domain + ">\r\n";
  msg += "Subject: =?UTF-8?B?" + base64("验证码 / Verification code") + "?=\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/plain; charset=UTF-8\r\n";
  msg += "Content-Transfer-Encoding: base64\r\n\r\n";
  std::string body = base64(codeMailBody(code, type));
  for (size_t i = 0; i < body.size(); i += 76) msg += body.substr(i, 76) + "\r\n";
  return msg;
}

struct MessageSource {
  std::string_view rest;
};

size_t readMessage(char* buffer, size_t size, size_t count, void* user) {
  auto* source = static_cast<MessageSource*>(user);
  size_t n = std::min(size * count, source->rest.size());
  std::memcpy(buffer, source->rest.data(), n);
  source->rest.remove_prefix(n);
  return n;
}

CURLcode smtpSend(const SmtpSettings& s, const std::string& to, const std::string& message) {
  ensureCurlGlobalInit();
  CurlEasy handle(curl_easy_init());
  if (!handle) return CURLE_FAILED_INIT;
  CURL* h = handle.get();
  CurlSlist recipients(curl_slist_append(nullptr, ("<" + to + ">").c_str()));
  if (!recipients) return CURLE_OUT_OF_MEMORY;
  std::string mailFrom = envelopeAddress(s.from);
  MessageSource source{message};

  curl_easy_setopt(h, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Signals cannot be used for time-outs in a multi-threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kSmtpConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kSmtpTotalTimeoutMs);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!s.user.empty()) {
    // Credentials never cross the network in clear: smtp:// must then switch to TLS.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(h, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, s.password.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, readMessage);
  curl_easy_setopt(h, CURLOPT_READDATA, &source);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  return curl_easy_perform(h);
}

// Sends the code when mail is configured. The code stays stored whatever happens here; a failure is
// logged without the address or the code, and the member can ask for a new code.
void deliverCode(const std::string& address, const std::string& code, std::string_view type) {
  const auto& settings = smtpSettings();
  if (!settings) return;
  CURLcode rc = smtpSend(*settings, address, codeMail(*settings, address, code, type));
  if (rc != CURLE_OK) logLine(std::string("e-mail code delivery failed: ") + curl_easy_strerror(rc));
}

// Issues and sends a code unless the address had one of the type too recently or too often today
// (each code brings fresh guesses, and each send is a mail to someone else's inbox). A count that cannot
// be kept sends nothing either.
Reply issueCode(const std::string& address, const std::string& memberId, std::string_view type) {
  switch (takeEmailSendPermit(type, address)) {
    case SendPermit::Granted:
      break;
    case SendPermit::TooSoon:
      return refuse(400, kTooManyRequests);
    case SendPermit::Unavailable:
      return systemBusy();
  }
  std::string code = emailGenerateCode();
  emailSaveCode(address, code, memberId, type);
  deliverCode(address, code, type);
  return codeIssued();
}

bool boundToOther(const std::string& address, const std::string& memberId) {
  auto owner = memberFindByEmail(address);
  return owner && owner->id != memberId;
}

Reply replySendBindCode(const Request& req) {
  std::string memberId = attrStr(req, "id");
  if (memberId.empty()) return refuse(401, kLoginFirst);
  JsonBody body(req.body);
  std::string address = trimmed(body.str("email"));
  // An empty address would match every member whose address was unbound and could never be bound.
  if (address.empty()) return refuse(400, kEmailRequired);
  if (!emailAddressAcceptable(address)) return refuse(400, kInvalidEmail);
  if (boundToOther(address, memberId)) return refuse(400, kAlreadyBound);
  return issueCode(address, memberId, kTypeBind);
}

Reply replyBind(const Request& req) {
  std::string memberId = attrStr(req, "id");
  if (memberId.empty()) return refuse(401, kLoginFirst);
  JsonBody body(req.body);
  auto email = body.str("email");
  auto code = body.str("code");
  if (missing(email)) return refuse(400, kEmailRequired);
  if (missing(code)) return refuse(400, kCodeRequired);
  std::string address = trimmed(email);
  if (!emailAddressAcceptable(address)) return refuse(400, kInvalidEmail);
  if (!emailVerifyCode(address, kTypeBind, *code, CodeUse::Consume)) return refuse(400, kCodeInvalid);
  if (boundToOther(address, memberId)) return refuse(400, kAlreadyBound);
  memberBindEmail(memberId, address, nowTimestamp());
  return done();
}

Reply replyUnbind(const Request& req) {
  std::string memberId = attrStr(req, "id");
  if (memberId.empty()) return refuse(401, kLoginFirst);
  memberUnbindEmail(memberId, nowTimestamp());
  return done();
}

Reply replyStatus(const Request& req) {
  std::string memberId = attrStr(req, "id");
  if (memberId.empty()) return refuse(401, kLoginFirst);
  auto member = memberFindByID(memberId);
  if (!member) return refuse(401, kNoSuchMember);
  JsonWriter w;
  w.beginObject()
      .field("email", member->email)
      .field("emailVerified", member->emailVerified.value_or(0) == 1)
      .endObject();
  return {0, kSuccess, w.take()};
}

Reply replySendResetCode(const Request& req) {
  JsonBody body(req.body);
  std::string address = trimmed(body.str("email"));
  if (address.empty()) return refuse(400, kEmailRequired);
  if (!emailAddressAcceptable(address)) return refuse(400, kInvalidEmail);
  auto member = memberFindByEmail(address);
  if (!member) return refuse(400, kNotRegistered);
  return issueCode(address, member->id, kTypeReset);
}

// The check leaves the code in place, so that the reset which follows it can use the same code.
Reply replyVerifyResetCode(const Request& req) {
  JsonBody body(req.body);
  auto email = body.str("email");
  auto code = body.str("code");
  if (missing(email) || missing(code)) return refuse(400, kEmailOrCodeRequired);
  if (!emailVerifyCode(trimmed(email), kTypeReset, *code, CodeUse::Keep)) return refuse(400, kCodeInvalid);
  return done();
}

Reply replyResetPassword(const Request& req) {
  JsonBody body(req.body);
  auto email = body.str("email");
  auto code = body.str("code");
  auto newPassword = body.str("newPassword");
  if (missing(email) || missing(code) || missing(newPassword)) return refuse(400, kResetFieldsRequired);
  std::string address = trimmed(email);
  if (!emailAddressAcceptable(address)) return refuse(400, kInvalidEmail);
  if (newPassword->size() < kMinPasswordBytes) return refuse(400, kPasswordTooShort);
  // A password bcrypt cannot hash fails before the code is checked, so the code is not used up for it.
  if (!bcryptAccepts(*newPassword)) return systemBusy();
  if (!emailVerifyCode(address, kTypeReset, *code, CodeUse::Consume)) return refuse(400, kCodeInvalid);
  auto member = memberFindByEmail(address);
  if (!member) return refuse(400, kNotRegistered);
  auto hash = bcryptHash(*newPassword);
  if (!hash) return systemBusy();
  memberSetPassword(member->id, *hash, nowTimestamp());
  // Whoever held a session of the old password is logged out; a failure to end them is not success.
  if (!endAccountSessions(SessionKind::Member, member->id, "")) return systemBusy();
  return done();
}

void handleSendBindCode(Request& req, Response& res) {
  answer(res, replySendBindCode(req));
}

void handleBind(Request& req, Response& res) {
  answer(res, replyBind(req));
}

void handleUnbind(Request& req, Response& res) {
  answer(res, replyUnbind(req));
}

void handleStatus(Request& req, Response& res) {
  answer(res, replyStatus(req));
}

void handleSendResetCode(Request& req, Response& res) {
  answer(res, replySendResetCode(req));
}

void handleVerifyResetCode(Request& req, Response& res) {
  answer(res, replyVerifyResetCode(req));
}

void handleResetPassword(Request& req, Response& res) {
  answer(res, replyResetPassword(req));
}

}  // namespace profile::email

bool emailPattern(std::string_view s) {
  size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  std::string_view local = s.substr(0, at);
  std::string_view domain = s.substr(at + 1);
  size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || domain.size() - dot - 1 < 2) return false;
  return profile::email::allOf(local, "._%+-") && profile::email::allOf(domain, ".-");
}

bool emailAddressAcceptable(std::string_view s) {
  return s.size() <= kMaxEmailBytes && emailPattern(s);
}

}  // namespace vemo
