#include "blacklist/ipblack.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "frame/client_address.hpp"
#include "frame/config.hpp"
#include "frame/db.hpp"
#include "frame/redis.hpp"
#include "frame/response.hpp"
#include "frame/session.hpp"
#include "platform/crypto.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

namespace blacklist {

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
constexpr std::string_view kRetireExpired =
    "UPDATE IP_BLACKLIST SET STATUS = 0 WHERE STATUS = 1 AND EXPIRE_TIME IS NOT NULL AND EXPIRE_TIME <= "
    "NOW()";
constexpr std::string_view kClearExpiry = "UPDATE IP_BLACKLIST SET EXPIRE_TIME = NULL WHERE ID = ?";
constexpr std::string_view kDeleteRule = "DELETE FROM IP_BLACKLIST WHERE ID = ?";
constexpr std::string_view kCountRules = "SELECT COUNT(*) FROM IP_BLACKLIST";
constexpr std::string_view kSelectRules =
    "SELECT ID, IP, REMARK, OPERATOR, STATUS, EXPIRE_TIME, CREATE_TIME FROM IP_BLACKLIST";
constexpr std::string_view kRulesPageTail = " ORDER BY CREATE_TIME DESC LIMIT ? OFFSET ?";

constexpr std::string_view kIpRequired = "IP不能为空";
constexpr std::string_view kIpMalformed = "IP格式不正确";
constexpr std::string_view kRemarkTooLong = "备注过长";
constexpr std::string_view kExpireDaysMalformed = "过期天数格式不正确";
constexpr std::string_view kNoRecord = "记录不存在";
constexpr std::string_view kNotListed = "该IP不在封禁列表中";
constexpr std::string_view kNginxWriteFailed = "Nginx配置写入失败: ";

// Only the existence of a lookup key is ever tested; the value is what older readers expect.
constexpr std::string_view kKeyValue = "\"1\"";

constexpr size_t kRemarkMaxChars = 512;  // REMARK VARCHAR(512)
constexpr int64_t kDaySeconds = 24 * 3600;
// An expiry must stay within what a DATETIME column holds (9999-12-31), with a day to spare for the
// local time zone.
constexpr std::time_t kLastStorableTime = 253402128000;
constexpr int64_t kListDefaultPageSize = 10;

constexpr std::array<const char*, 4> kNginxCandidates = {"/usr/bin/nginx", "/www/server/nginx/sbin/nginx",
                                                         "/usr/sbin/nginx", "/usr/local/nginx/sbin/nginx"};
constexpr const char* kNginxFallback = "/usr/bin/nginx";
constexpr const char* kSudo = "/usr/bin/sudo";
// A reload only signals the running master; anything slower than this is stuck (sudo waiting, a hung
// file system) and must not hold the administrator's answer.
constexpr std::chrono::seconds kReloadTimeout{10};

// --- address texts ---------------------------------------------------------------------------------

bool parseV6(std::string_view text, in6_addr& out) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return false;
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &out) == 1;
}

bool isIpAddress(std::string_view text) {
  in6_addr v6{};
  if (parseV6(text, v6)) return true;
  in_addr v4{};
  return text.size() < INET_ADDRSTRLEN && text.find('\0') == std::string_view::npos &&
         ::inet_pton(AF_INET, std::string(text).c_str(), &v4) == 1;
}

std::string prefix64Of(const in6_addr& a) {
  char buf[24];
  auto group = [&](int i) { return (a.s6_addr[2 * i] << 8) | a.s6_addr[2 * i + 1]; };
  std::snprintf(buf, sizeof buf, "%x:%x:%x:%x", group(0), group(1), group(2), group(3));
  return buf;
}

// The host of "host:port" and "[v6]:port" texts; anything else as it is.
std::string_view hostPart(std::string_view address) {
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    return close == std::string_view::npos ? address : address.substr(1, close - 1);
  }
  size_t colon = address.find(':');
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    return address.substr(0, colon);
  }
  return address;
}

bool ruleCharAllowed(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
         c == '*';
}

bool ruleCharsAllowed(std::string_view text) {
  for (char c : text) {
    if (!ruleCharAllowed(c)) return false;
  }
  return true;
}

// --- nginx file lines ------------------------------------------------------------------------------

std::string escapeDots(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

void appendForwardedForTest(std::string& out, std::string_view pattern) {
  out += "if ($http_x_forwarded_for ~* \"(^|, )";
  out += pattern;
  out += "\") { return 404; }\n";
}

bool isOctet(std::string_view part) {
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
  int v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 255;
}

// The network nginx can read for a wildcard prefix of two or three whole numbers ("a.b.c" gives
// a.b.c.0/24, "a.b" a.b.0.0/16); none for any other prefix, which nginx would refuse.
std::optional<std::string> wildcardNetwork(std::string_view prefix) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = prefix.find('.', start);
    parts.push_back(prefix.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (auto p : parts) {
    if (!isOctet(p)) return std::nullopt;
  }
  if (parts.size() == 3) return std::string(prefix) + ".0/24";
  if (parts.size() == 2) return std::string(prefix) + ".0.0/16";
  return std::nullopt;
}

void appendRuleLines(std::string& out, std::string_view e) {
  if (e.empty() || !ruleCharsAllowed(e)) return;
  if (e.find('*') == std::string_view::npos) {
    // A text that is no address would make nginx refuse the whole file; the header test is harmless.
    if (isIpAddress(e)) out += "deny " + std::string(e) + ";\n";
    if (std::string p = ipv6Prefix64(e); !p.empty()) out += "deny " + p + "::/64;\n";
    appendForwardedForTest(out, escapeDots(e) + "($|,)");
    return;
  }
  std::string f;
  for (char c : e) {
    if (c != '*') f += c;
  }
  if (f.ends_with('.')) f.pop_back();
  if (f.find('.') != std::string::npos) {
    if (auto network = wildcardNetwork(f)) out += "deny " + *network + ";\n";
  }
  appendForwardedForTest(out, escapeDots(f) + "\\.");
}

// --- request values ----------------------------------------------------------------------------------

size_t utf8Chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct ExpireDays {
  bool valid = true;
  std::optional<int64_t> days;
};

// expireDays: an integer, or a text holding one; absent, null or an empty text mean none. Anything else
// is refused rather than read as "no expiry", which would block the address for ever.
ExpireDays readExpireDays(const JsonBody& body, std::time_t now) {
  ExpireDays out;
  const ordered_json* v = body.find("expireDays");
  if (!v || v->is_null()) return out;
  if (v->is_number_integer() || v->is_number_unsigned()) {
    out.days = jsonToInt(v);
  } else if (v->is_string()) {
    std::string_view text = trimBlanks(v->get_ref<const std::string&>());
    if (!text.empty()) {
      out.days = parseInt64(text);
      out.valid = out.days.has_value();
    }
  } else {
    out.valid = false;
  }
  if (out.days && *out.days > 0 && *out.days > (kLastStorableTime - now) / kDaySeconds) out.valid = false;
  return out;
}

std::optional<std::time_t> expiryAfter(std::optional<int64_t> days, std::time_t now) {
  if (!days || *days <= 0) return std::nullopt;
  return now + *days * kDaySeconds;
}

// The rule text of a request, or the refusal.
std::optional<Result> ruleTextRefusal(std::string_view ip) {
  if (ip.empty()) return Result{7000, std::string(kIpRequired)};
  if (!ipbRuleTextValid(ip)) return Result{7000, std::string(kIpMalformed)};
  return std::nullopt;
}

// Control characters of a client's path would forge log lines.
std::string loggable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::mutex& generationMutex() {
  static std::mutex m;
  return m;
}

// Held from a rule's change in the table until its keys are written, and by the full rewrite of the
// keys: otherwise two changes close together could leave the keys of the earlier one, or a rewrite
// could restore the keys of a rule just switched off.
std::mutex& keySyncMutex() {
  static std::mutex m;
  return m;
}

// After a rewrite that failed, the next is tried no sooner than this, so a failing database or a Redis
// refusing writes is not asked on every member request.
constexpr std::chrono::seconds kRewriteRetryInterval{5};

void writeKey(const std::string& key, IpbKeyLife life) {
  if (life) {
    redisSetEx(key, *life, std::string(kKeyValue));
  } else {
    redisSet(key, std::string(kKeyValue));
  }
}

// Retires the rules past their end and writes the keys of all active rules afresh (deleting those of
// rules past their end), then the marker; false when the rules could not be read or the marker not
// written. Needs keySyncMutex.
bool rewriteAllKeys() {
  try {
    db().exec(kRetireExpired);
  } catch (const DbError&) {
    // The rules are still read below; an expired one gets its keys deleted there.
  }
  std::vector<IpBlacklistRow> rules;
  try {
    rules = scanIpBlacklist(db().query(kSelectActive));
  } catch (const DbError&) {
    return false;
  }
  auto wanted = ipbWantedKeys(rules, nowSeconds());
  for (const auto& rule : rules) {
    for (const auto& key : ipbRuleKeys(rule.ip.value_or(""))) {
      if (!wanted.contains(key)) redisDel(key);
    }
  }
  for (const auto& [key, life] : wanted) writeKey(key, life);
  return redisGet().exec({"SET", std::string(kIpbKeySynced), std::string(kKeyValue)}).ok();
}

// Called by the filter when the marker is missing; true when this call rewrote the keys.
bool rewriteKeysAfterLoss() {
  static std::atomic<int64_t> lastFailure{0};
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  int64_t failed = lastFailure.load();
  if (failed != 0 && now - failed < kRewriteRetryInterval.count()) return false;
  // A change or a rewrite under way holds the lock; the member request does not wait for it.
  std::unique_lock lock(keySyncMutex(), std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (rewriteAllKeys()) return true;
  lastFailure.store(now);
  return false;
}

// --- handlers ----------------------------------------------------------------------------------------

void handleList(Request& req, Response& res) {
  JsonBody body(req.body);
  JsonBody param = body.object("param");
  // A filter at the top level, even null, wins over the one inside "param".
  auto filter = [&](std::string_view key) { return body.has(key) ? body.find(key) : param.find(key); };
  std::string ip = jsonToStr(filter("ip"));
  std::string remark = jsonToStr(filter("remark"));
  std::optional<int64_t> status = parseInt64(trimBlanks(jsonToStr(filter("status"))));

  std::string where;
  SqlParams params;
  auto condition = [&](std::string_view text, SqlParam value) {
    where += where.empty() ? " WHERE " : " AND ";
    where += text;
    params.push_back(std::move(value));
  };
  if (!ip.empty()) condition("IP LIKE CONCAT('%', ?, '%')", ip);
  if (!remark.empty()) condition("REMARK LIKE CONCAT('%', ?, '%')", remark);
  if (status) condition("STATUS = ?", *status);

  auto count = db().queryOne(std::string(kCountRules) + where, params);
  int64_t total = count ? count->i64(0).value_or(0) : 0;

  int64_t pageNum = jsonToInt(body.find("pageNum"));
  int64_t pageSize = jsonToInt(body.find("pageSize"));
  if (pageSize < 1) pageSize = kListDefaultPageSize;
  if (pageNum < 1) pageNum = 1;
  params.push_back(pageSize);
  params.push_back(pageOffset(pageNum, pageSize));
  auto rows =
      scanIpBlacklist(db().query(std::string(kSelectRules) + where + std::string(kRulesPageTail), params));
  writePage(res, PageMeta{0, "success", total, pageCountOf(total, pageSize), pageNum, pageSize},
            itemsWrapper(encodeList(rows)));
}

void handleAdd(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string ip(trimBlanks(body.str("ip").value_or("")));
  if (auto refusal = ruleTextRefusal(ip)) return writeResult(res, *refusal);
  auto remark = body.str("remark");
  if (remark && utf8Chars(*remark) > kRemarkMaxChars) return writeResult(res, 7000, kRemarkTooLong);
  std::time_t now = nowSeconds();
  ExpireDays days = readExpireDays(body, now);
  if (!days.valid) return writeResult(res, 7000, kExpireDaysMalformed);
  std::optional<std::time_t> expiry = expiryAfter(days.days, now);
  std::string op = operatorFromRequest(req);

  std::unique_lock lock(keySyncMutex());
  std::optional<std::time_t> keyExpiry = expiry;
  std::string keyText = ip;
  if (auto existing = ipbSelectByIp(ip)) {
    // The table matches texts regardless of letter case; the keys are those of the stored text.
    keyText = existing->ip.value_or(ip);
    IpBlacklistRow change;
    change.id = existing->id;
    change.status = 1;
    change.operatorName = op;
    change.remark = remark;
    if (expiry) change.expireTime = timestamp(*expiry);
    ipbUpdateSelective(change);
    // A kept expiry still ends the block: the keys must not outlive the rule.
    if (!expiry) keyExpiry = parseTimeStr(existing->expireTime);
  } else {
    ipbInsert(ip, remark, op, 1, expiry);
  }
  ipbSyncOne(keyText, true, ttlSecondsOf(keyExpiry));
  lock.unlock();
  ipbRegenerateNginxSilently();
  writeResult(res, 0, "SUCCESS");
}

void handleSetStatus(Request& req, Response& res) {
  JsonBody body(req.body);
  std::unique_lock lock(keySyncMutex());
  auto rule = ipbSelectById(body.i64("id"));
  if (!rule) return writeResult(res, 7000, kNoRecord);
  int64_t status = body.i64("status") == 1 ? 1 : 0;
  IpBlacklistRow change = *rule;
  change.status = status;
  ipbUpdateSelective(change);
  ipbSyncOne(rule->ip.value_or(""), status == 1, ttlSecondsOf(parseTimeStr(rule->expireTime)));
  lock.unlock();
  ipbRegenerateNginxSilently();
  writeResult(res, 0, "SUCCESS");
}

void handleSetStatusByIp(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string ip(trimBlanks(body.str("ip").value_or("")));
  if (auto refusal = ruleTextRefusal(ip)) return writeResult(res, *refusal);
  bool block = body.i64("status") == 1;
  std::optional<std::time_t> expiry;
  if (block) {
    std::time_t now = nowSeconds();
    ExpireDays days = readExpireDays(body, now);
    if (!days.valid) return writeResult(res, 7000, kExpireDaysMalformed);
    expiry = expiryAfter(days.days, now);
  }
  std::string op = operatorFromRequest(req);

  std::unique_lock lock(keySyncMutex());
  std::string keyText = ip;
  if (auto existing = ipbSelectByIp(ip)) {
    keyText = existing->ip.value_or(ip);
    IpBlacklistRow change;
    change.id = existing->id;
    change.status = block ? 1 : 0;
    change.operatorName = op;
    if (expiry) change.expireTime = timestamp(*expiry);
    ipbUpdateSelective(change);
    if (!block) {
      try {
        db().exec(kClearExpiry, {*existing->id});
      } catch (const DbError&) {
        // The rule is off already; a stale expiry on it changes nothing.
      }
    }
  } else {
    if (!block) return writeResult(res, 7000, kNotListed);
    ipbInsert(ip, std::nullopt, op, 1, expiry);
  }

  std::optional<int64_t> ttl;
  if (block) {
    std::optional<std::time_t> stored = expiry;
    try {
      if (auto again = ipbSelectByIp(ip)) stored = parseTimeStr(again->expireTime);
    } catch (const DbError&) {
      // Fall back to the expiry just written, if any.
    }
    ttl = ttlSecondsOf(stored);
  }
  ipbSyncOne(keyText, block, ttl);
  lock.unlock();
  ipbRegenerateNginxSilently();
  writeResult(res, 0, "SUCCESS");
}

void handleDelete(Request& req, Response& res) {
  JsonBody body(req.body);
  std::unique_lock lock(keySyncMutex());
  auto rule = ipbSelectById(body.i64("id"));
  if (!rule) return writeResult(res, 7000, kNoRecord);
  db().exec(kDeleteRule, {*rule->id});
  ipbSyncOne(rule->ip.value_or(""), false);
  lock.unlock();
  ipbRegenerateNginxSilently();
  writeResult(res, 0, "SUCCESS");
}

void handleNginx(Request&, Response& res) {
  IpbGenerated generated = ipbGenerateNginxConf();
  if (generated.error) return writeResult(res, 7000, std::string(kNginxWriteFailed) + *generated.error);
  JsonWriter w;
  w.beginObject().field("path", generated.conf.path).field("content", generated.conf.content).endObject();
  writeData(res, 0, "SUCCESS", w.str());
}

// --- file writing -------------------------------------------------------------------------------------

std::string errnoText(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

std::optional<std::string> writeWhole(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errnoText("write", path, n < 0 ? errno : EIO);
    content.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace blacklist

// --- records and statements ---------------------------------------------------------------------------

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

std::optional<IpBlacklistRow> ipbSelectByIp(const std::string& ip) {
  auto rows = scanIpBlacklist(db().query(blacklist::kSelectByIp, {ip}));
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

std::optional<IpBlacklistRow> ipbSelectById(std::optional<int64_t> id) {
  if (!id) return std::nullopt;
  auto rows = scanIpBlacklist(db().query(blacklist::kSelectById, {*id}));
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

void ipbInsert(const std::string& ip, const std::optional<std::string>& remark,
               const std::optional<std::string>& operatorName, int64_t status,
               std::optional<std::time_t> expiry) {
  std::optional<std::string> expireTime;
  if (expiry) expireTime = timestamp(*expiry);
  db().exec(blacklist::kInsertRule,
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
  cols.params().push_back(*row.id);
  db().exec(cols.updateSql("IP_BLACKLIST", " = ?", " WHERE ID = ?"), cols.params());
}

// --- rules and keys -----------------------------------------------------------------------------------

std::optional<std::time_t> parseTimeStr(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return parseTimestamp(*text);
}

std::optional<int64_t> ttlSecondsOf(std::optional<std::time_t> expiry, std::time_t now) {
  if (!expiry) return std::nullopt;
  int64_t left = static_cast<int64_t>(*expiry) - static_cast<int64_t>(now);
  return left > 0 ? left : 1;
}

std::optional<int64_t> ttlSecondsOf(std::optional<std::time_t> expiry) {
  return ttlSecondsOf(expiry, nowSeconds());
}

int64_t ttlWholeMinutes(int64_t seconds) {
  int64_t minutes = seconds / 60 + (seconds % 60 > 0 ? 1 : 0);
  return (minutes < 1 ? 1 : minutes) * 60;
}

std::string ipv6Prefix64(std::string_view text) {
  in6_addr a{};
  if (!blacklist::parseV6(text, a) || IN6_IS_ADDR_V4MAPPED(&a)) return "";
  return blacklist::prefix64Of(a);
}

std::vector<std::string> ipbRuleKeys(std::string_view ip) {
  std::vector<std::string> keys;
  std::string_view text = trimBlanks(ip);
  if (text.empty()) return keys;
  std::string_view r = text;
  if (r.ends_with('*')) r.remove_suffix(1);
  if (r.ends_with('.')) r.remove_suffix(1);
  if (text.find('*') == std::string_view::npos) {
    keys.push_back(std::string(kIpbKeyIp) + std::string(text));
  } else {
    keys.push_back(std::string(kIpbKeyPrefix) + std::string(r));
  }
  if (std::string p = ipv6Prefix64(r); !p.empty()) keys.push_back(std::string(kIpbKeyPrefix6) + p);
  return keys;
}

void ipbWantKey(std::map<std::string, IpbKeyLife>& wanted, const std::string& key, IpbKeyLife life) {
  auto [it, inserted] = wanted.emplace(key, life);
  if (inserted || !it->second) return;
  if (!life || *life > *it->second) it->second = life;
}

std::map<std::string, IpbKeyLife> ipbWantedKeys(const std::vector<IpBlacklistRow>& rules, std::time_t now) {
  std::map<std::string, IpbKeyLife> wanted;
  for (const auto& rule : rules) {
    if (rule.status != 1 || !rule.ip) continue;
    auto expiry = parseTimeStr(rule.expireTime);
    if (expiry && *expiry <= now) continue;
    auto ttl = ttlSecondsOf(expiry, now);
    IpbKeyLife life = ttl ? IpbKeyLife(ttlWholeMinutes(*ttl)) : std::nullopt;
    for (const auto& key : ipbRuleKeys(*rule.ip)) ipbWantKey(wanted, key, life);
  }
  return wanted;
}

std::vector<std::string> ipbLookupKeys(std::string_view address) {
  std::vector<std::string> keys;
  if (trimBlanks(address).empty()) return keys;
  keys.push_back(std::string(kIpbKeyIp) + std::string(address));

  auto addV4 = [&](std::string_view v4) {
    if (v4 != address) keys.push_back(std::string(kIpbKeyIp) + std::string(v4));
    for (size_t dot = v4.rfind('.'); dot != std::string_view::npos && dot > 0; dot = v4.rfind('.', dot - 1)) {
      keys.push_back(std::string(kIpbKeyPrefix) + std::string(v4.substr(0, dot)));
    }
  };
  // A caller seen on the connection carries a port; a proxy may write an IPv4 caller as ::ffff:a.b.c.d.
  std::string_view host = blacklist::hostPart(address);
  if (host.find(':') == std::string_view::npos) {
    addV4(host);
    return keys;
  }
  in6_addr a{};
  if (!blacklist::parseV6(host, a)) return keys;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    char v4[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a.s6_addr[12], v4, sizeof v4)) addV4(v4);
    return keys;
  }
  keys.push_back(std::string(kIpbKeyPrefix6) + blacklist::prefix64Of(a));
  return keys;
}

bool ipbRuleTextValid(std::string_view ip) {
  return !ip.empty() && ip.size() <= kIpbRuleMaxLength && blacklist::ruleCharsAllowed(ip);
}

std::string ipbNginxText(std::string_view folder, const std::vector<IpBlacklistRow>& rules, std::time_t now) {
  std::string out;
  out += "# ===== IP 封禁配置（由后台自动生成，请勿手改） =====\n";
  out += "# 用法：在用户前端 Nginx 的 location / 与 location /static/ 内各加一行：\n";
  out += "#   include ";
  out += folder;
  out += kIpbNginxFileName;
  out += ";\n";
  out += "# 注意：不要加在 /admin 相关 location 内，否则会连管理后台一起封禁。\n";
  out += "# 被封 IP 命中 deny 返回 403，error_page 将其伪装成 404（站点不存在），无任何封禁提示。\n";
  // A bare "error_page 403 =404;" takes "=404" for the page address and answers with a redirect to it,
  // which loops in a browser. The page named here is answered 404 before the access phase, so the
  // denied caller gets a plain 404 in whatever location the file is included.
  out += "error_page 403 =404 /ip_blacklist_404;\n";
  out += "if ($uri = /ip_blacklist_404) { return 404; }\n";
  for (const auto& rule : rules) {
    if (!rule.ip) continue;
    auto expiry = parseTimeStr(rule.expireTime);
    if (expiry && *expiry <= now) continue;
    blacklist::appendRuleLines(out, trimBlanks(*rule.ip));
  }
  return out;
}

std::vector<std::vector<std::string>> ipbReloadAttempts(const std::string& nginx, bool root) {
  std::vector<std::vector<std::string>> attempts;
  if (root) attempts.push_back({nginx, "-s", "reload"});
  attempts.push_back({blacklist::kSudo, "-n", nginx, "-s", "reload"});
  return attempts;
}

// --- Redis ---------------------------------------------------------------------------------------------

void ipbSyncOne(const std::string& ip, bool blocked, std::optional<int64_t> ttl) {
  std::map<std::string, IpbKeyLife> others;
  try {
    others = ipbWantedKeys(scanIpBlacklist(db().query(blacklist::kSelectActive)), nowSeconds());
  } catch (const DbError&) {
    // Only this rule's own wish is known.
  }
  std::map<std::string, IpbKeyLife> wanted;
  for (const auto& key : ipbRuleKeys(ip)) {
    if (auto it = others.find(key); it != others.end()) wanted.insert(*it);
    if (blocked) ipbWantKey(wanted, key, ttl ? IpbKeyLife(ttlWholeMinutes(*ttl)) : std::nullopt);
    if (auto it = wanted.find(key); it != wanted.end()) {
      blacklist::writeKey(key, it->second);
    } else {
      redisDel(key);
    }
  }
}

bool ipbBlocked(std::string_view address) {
  std::vector<std::string> keys = ipbLookupKeys(address);
  if (keys.empty()) return false;
  // The marker rides along in the same exchange, so noticing a Redis that lost its data costs nothing.
  std::vector<std::string> args{"MGET", std::string(kIpbKeySynced)};
  args.insert(args.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  RedisReply reply = redisGet().exec(args);
  if (!reply.ok() || !reply.value.isList() || reply.value.list().size() != args.size() - 1) return false;
  const auto& values = reply.value.list();
  bool blocked =
      std::any_of(values.begin() + 1, values.end(), [](const RedisValue& v) { return !v.isNil(); });
  if (values.front().isNil() && blacklist::rewriteKeysAfterLoss())
    return redisExistsAny({args.begin() + 2, args.end()});
  return blocked;
}

// --- nginx ---------------------------------------------------------------------------------------------

std::string ipbNginxPath() {
  std::string configured = envOr("NGINX_PATH", "");
  if (!configured.empty()) return configured;
  for (const char* candidate : blacklist::kNginxCandidates) {
    struct stat st {};
    if (::stat(candidate, &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  return blacklist::kNginxFallback;
}

std::optional<std::string> writeIpbNginxFile(const std::string& path, const std::string& content) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (!dir.empty()) {
    if (auto err = makeFolders(dir)) return err;
  }
  // A dot name that the include pattern never matches; O_EXCL so nothing else's file is written over.
  std::string temp = dir + "/." + std::string(kIpbNginxFileName) + "." + secureRandomHex(8);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return blacklist::errnoText("open", temp, errno);
  auto err = blacklist::writeWhole(fd.get(), content, temp);
  if (!err && ::fsync(fd.get()) != 0) err = blacklist::errnoText("sync", temp, errno);
  if (::close(fd.release()) != 0 && !err) err = blacklist::errnoText("close", temp, errno);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = blacklist::errnoText("rename", path, errno);
  if (err) ::unlink(temp.c_str());
  return err;
}

IpbGenerated ipbGenerateNginxConf() {
  IpbGenerated out;
  std::string folder = fileFolder();
  out.conf.path = folder + std::string(kIpbNginxFileName);
  // One generation at a time: the one that runs last has read every change committed before it, so
  // two changes close together can not leave the file with the older text.
  std::lock_guard lock(blacklist::generationMutex());
  std::vector<IpBlacklistRow> rules;
  try {
    rules = scanIpBlacklist(db().query(blacklist::kSelectActive));
  } catch (const DbError& e) {
    out.error = e.what();
    return out;
  }
  out.conf.content = ipbNginxText(folder, rules, nowSeconds());
  out.error = writeIpbNginxFile(out.conf.path, out.conf.content);
  return out;
}

void ipbReloadNginx() {
  std::string nginx = ipbNginxPath();
  for (const auto& argv : ipbReloadAttempts(nginx, ::geteuid() == 0)) {
    ProgramRun run = runProgram(argv, blacklist::kReloadTimeout);
    if (!run.error) return;
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    std::string_view output = trimBlanks(run.output);
    logLine("nginx reload 失败(cmd=" + cmd + "): " + *run.error + " out=" + std::string(output));
  }
  logLine("nginx reload 全部尝试失败，请手动执行: " + nginx + " -s reload");
}

void ipbRegenerateNginxSilently() {
  if (!ipbGenerateNginxConf().error) ipbReloadNginx();
}

// --- pipeline, start-up, routes ---------------------------------------------------------------------

bool ipFilterExamines(std::string_view path) {
  return path.starts_with("/vemo/web/") && !path.starts_with("/vemo/web/config/");
}

bool ipBlockMiddleware(Request& req, Response& res) {
  if (req.method == "OPTIONS" || !ipFilterExamines(req.path)) return false;
  std::string ip = clientIPOf(req);
  if (!ipbBlocked(ip)) return false;
  logLine("IP封禁拦截(404) uri=" + blacklist::loggable(req.path) + " ip=" + blacklist::loggable(ip));
  res.status = 404;
  res.body.clear();
  return true;
}

void refreshBlacklistCache() {
  std::lock_guard lock(blacklist::keySyncMutex());
  (void)blacklist::rewriteAllKeys();
}

}  // namespace vemo
