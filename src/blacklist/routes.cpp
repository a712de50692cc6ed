/*
 * Answers the requests that list, add, switch, delete and export blacklist rules. The handlers
 * that change a rule do so in a step passed to applyRuleChange: the step reads and edits the
 * table, then returns the rule text, whether it now blocks and for how long, from which the lookup
 * keys follow. Request texts and day counts are checked before the step, while a rule that is not
 * found is refused by throwing inside it, before anything is written.
 */
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "blacklist/deny_file.hpp"
#include "blacklist/handlers.hpp"
#include "blacklist/lookup_keys.hpp"
#include "blacklist/rule_change.hpp"
#include "blacklist/store.hpp"
#include "domain/ip_rules.hpp"
#include "frame/db.hpp"
#include "frame/response.hpp"
#include "frame/session.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

namespace blacklist {

namespace {

constexpr std::string_view kIpRequired = "IP不能为空";
constexpr std::string_view kIpMalformed = "IP格式不正确";
constexpr std::string_view kRemarkTooLong = "备注过长";
constexpr std::string_view kExpireDaysMalformed = "过期天数格式不正确";
constexpr std::string_view kNoRecord = "记录不存在";
constexpr std::string_view kNotListed = "该IP不在封禁列表中";
constexpr std::string_view kNginxWriteFailed = "Nginx配置写入失败: ";

constexpr size_t kRemarkMaxChars = 512;  // REMARK VARCHAR(512)
constexpr int64_t kDaySeconds = 24 * 3600;
// An expiry must stay within what a DATETIME column holds (9999-12-31), with a day to spare for the
// local time zone.
constexpr std::time_t kLastStorableTime = 253402128000;
constexpr int64_t kListDefaultPageSize = 10;

// Counts every byte except UTF-8 continuation bytes (10xxxxxx), so a three-byte Chinese character
// counts as one, in line with a column limit in characters. The text is not checked for being
// well-formed.
size_t utf8Chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Two outcomes must stay apart: valid without days means no expiry was given, while not valid
// means the request has to be refused.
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
  // A fraction such as 1.5, a boolean, an array or an object matches neither branch and is
  // refused.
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
  // The limit is divided into days instead of multiplying the days, so a huge count cannot
  // overflow. With now at 1700000000, 2913219 days pass and 2913220 are refused. Zero and negative
  // counts pass here and become "no expiry" in expiryAfter.
  if (out.days && *out.days > 0 && *out.days > (kLastStorableTime - now) / kDaySeconds) out.valid = false;
  return out;
}

// The product cannot overflow as long as the days passed readExpireDays with the same now. For
// example, 7 days give now + 604800.
std::optional<std::time_t> expiryAfter(std::optional<int64_t> days, std::time_t now) {
  if (!days || *days <= 0) return std::nullopt;
  return now + *days * kDaySeconds;
}

// The rule text of a request, or the refusal.
std::optional<Result> ruleTextRefusal(std::string_view ip) {
  // Tested first so that a missing text gets its own message; ipbRuleTextValid would refuse it
  // too, but as malformed.
  if (ip.empty()) return Result{7000, std::string(kIpRequired)};
  if (!ipbRuleTextValid(ip)) return Result{7000, std::string(kIpMalformed)};
  return std::nullopt;
}

// A change step returns a key change and so has no return value for a refusal; throwing leaves it
// at once.
[[noreturn]] void refuse(std::string_view msg) {
  throw Refusal{kRefusalCode, std::string(msg)};
}

}  // namespace

void handleList(Request& req, Response& res) {
  JsonBody body(req.body);
  JsonBody param = body.object("param");
  // A filter at the top level, even null, wins over the one inside "param".
  auto filterValue = [&](std::string_view key) { return body.has(key) ? body.find(key) : param.find(key); };
  IpbListFilter filter;
  filter.ip = jsonToStr(filterValue("ip"));
  filter.remark = jsonToStr(filterValue("remark"));
  filter.status = parseInt64(trimBlanks(jsonToStr(filterValue("status"))));

  // The count and the page use the same filter but are separate reads, so a change in between can
  // make them differ slightly.
  int64_t total = ipbCount(filter);
  Page page = readPage(body, PageRule::ClampedLenient, kListDefaultPageSize);
  auto rows = ipbSelectPage(filter, page.pageSize, *page.offset);
  writePage(res,
            PageMeta{0, "success", total, pageCountOf(total, page.pageSize), page.pageNum, page.pageSize},
            itemsWrapper(encodeList(rows)));
}

void handleAdd(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string ip(trimBlanks(body.str("ip").value_or("")));
  if (auto refusal = ruleTextRefusal(ip)) return writeResult(res, *refusal);
  auto remark = body.str("remark");
  if (remark && utf8Chars(*remark) > kRemarkMaxChars) return writeResult(res, 7000, kRemarkTooLong);
  // One clock reading serves both the range check and the expiry, so the value checked is exactly
  // the value stored.
  std::time_t now = nowSeconds();
  ExpireDays days = readExpireDays(body, now);
  if (!days.valid) return writeResult(res, 7000, kExpireDaysMalformed);
  std::optional<std::time_t> expiry = expiryAfter(days.days, now);
  std::string op = operatorFromRequest(req);

  applyRuleChange([&] {
    // Kept apart from expiry because the row may end up with an older stored end than this request
    // names.
    std::optional<std::time_t> keyExpiry = expiry;
    std::string keyText = ip;
    if (auto existing = ipbSelectByIp(ip)) {
      // The table matches texts regardless of letter case; the keys are those of the stored text.
      keyText = existing->ip.value_or(ip);
      // Only present fields are written, so a request without a remark or expireDays keeps the
      // stored ones. Adding a rule that is switched off turns it on again instead of making a
      // second row.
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
    return RuleKeyChange{keyText, true, ttlSecondsOf(keyExpiry)};
  });
  writeResult(res, 0, "SUCCESS");
}

void handleSetStatus(Request& req, Response& res) {
  JsonBody body(req.body);
  applyRuleChange([&] {
    auto rule = ipbSelectById(body.i64("id"));
    if (!rule) refuse(kNoRecord);
    // Anything but 1, a missing status included, switches the rule off.
    int64_t status = body.i64("status") == 1 ? 1 : 0;
    // Starts from the full row, so the update writes its other present fields back unchanged and
    // the stored expiry goes on limiting the key.
    IpBlacklistRow change = *rule;
    change.status = status;
    ipbUpdateSelective(change);
    return RuleKeyChange{rule->ip.value_or(""), status == 1, ttlSecondsOf(parseTimeStr(rule->expireTime))};
  });
  writeResult(res, 0, "SUCCESS");
}

void handleSetStatusByIp(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string ip(trimBlanks(body.str("ip").value_or("")));
  if (auto refusal = ruleTextRefusal(ip)) return writeResult(res, *refusal);
  bool block = body.i64("status") == 1;
  std::optional<std::time_t> expiry;
  // expireDays matters only when blocking; with any other status even a malformed one is ignored.
  if (block) {
    std::time_t now = nowSeconds();
    ExpireDays days = readExpireDays(body, now);
    if (!days.valid) return writeResult(res, 7000, kExpireDaysMalformed);
    expiry = expiryAfter(days.days, now);
  }
  std::string op = operatorFromRequest(req);

  applyRuleChange([&] {
    std::string keyText = ip;
    if (auto existing = ipbSelectByIp(ip)) {
      keyText = existing->ip.value_or(ip);
      IpBlacklistRow change;
      change.id = existing->id;
      change.status = block ? 1 : 0;
      change.operatorName = op;
      if (expiry) change.expireTime = timestamp(*expiry);
      ipbUpdateSelective(change);
      // The selective update skips absent fields and so cannot empty the expiry; that takes its
      // own statement. With it cleared, a later block without expireDays has no end instead of
      // picking up the old date.
      if (!block) {
        try {
          ipbClearExpiry(*existing->id);
        } catch (const DbError&) {
          // The rule is off already; a stale expiry on it changes nothing.
        }
      }
    } else {
      // Switching off an address without a rule is refused, whereas blocking one creates the rule.
      if (!block) refuse(kNotListed);
      ipbInsert(ip, std::nullopt, op, 1, expiry);
    }

    std::optional<int64_t> ttl;
    // The row is read again because an update without a new expiry leaves the old one in place. If
    // the stored end is three days away and no expireDays came, the key gets about 259200 seconds
    // rather than no end.
    if (block) {
      std::optional<std::time_t> stored = expiry;
      try {
        if (auto again = ipbSelectByIp(ip)) stored = parseTimeStr(again->expireTime);
      } catch (const DbError&) {
        // Fall back to the expiry just written, if any.
      }
      ttl = ttlSecondsOf(stored);
    }
    return RuleKeyChange{keyText, block, ttl};
  });
  writeResult(res, 0, "SUCCESS");
}

void handleDelete(Request& req, Response& res) {
  JsonBody body(req.body);
  applyRuleChange([&] {
    // Read before deleting, since the rule text is needed afterwards to find its keys.
    auto rule = ipbSelectById(body.i64("id"));
    if (!rule) refuse(kNoRecord);
    ipbDeleteById(*rule->id);
    return RuleKeyChange{rule->ip.value_or(""), false, std::nullopt};
  });
  writeResult(res, 0, "SUCCESS");
}

// Generating also writes the deny file on this instance; the reply then shows the path and the
// text. No reload of nginx is asked for here.
void handleNginx(Request&, Response& res) {
  IpbGenerated generated = ipbGenerateNginxConf();
  if (generated.error) return writeResult(res, 7000, std::string(kNginxWriteFailed) + *generated.error);
  JsonWriter w;
  w.beginObject().field("path", generated.conf.path).field("content", generated.conf.content).endObject();
  writeData(res, 0, "SUCCESS", w.str());
}

}  // namespace blacklist

}  // namespace vemo
