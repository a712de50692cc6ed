#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/router.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/sql.hpp"

namespace vemo {

// One IP_BLACKLIST row.
struct IpBlacklistRow {
  std::optional<int64_t> id;
  std::optional<std::string> ip;  // the rule, stored trimmed
  std::optional<std::string> remark;
  std::optional<std::string> operatorName;  // column OPERATOR, JSON key "operator"
  std::optional<int64_t> status;            // 1 active, 0 switched off
  std::optional<std::string> expireTime;    // "YYYY-MM-DD hh:mm:ss"; none means no end
  std::optional<std::string> createTime;
};

void writeJson(JsonWriter& w, const IpBlacklistRow& r);

// Rows of the seven columns in table order; a row that does not read throws DbError.
std::vector<IpBlacklistRow> scanIpBlacklist(const Rows& rows);

// Statements on IP_BLACKLIST; database failures throw DbError.
std::optional<IpBlacklistRow> ipbSelectByIp(const std::string& ip);
std::optional<IpBlacklistRow> ipbSelectById(std::optional<int64_t> id);
void ipbInsert(const std::string& ip, const std::optional<std::string>& remark,
               const std::optional<std::string>& operatorName, int64_t status,
               std::optional<std::time_t> expiry);
// Writes the present fields of a row that has an ID; nothing runs without an ID or a field.
void ipbUpdateSelective(const IpBlacklistRow& row);

// --- rules and lookup keys (no I/O) ---------------------------------------------------------------

inline constexpr std::string_view kIpbKeyIp = "ip_blacklist:ip:";
inline constexpr std::string_view kIpbKeyPrefix = "ip_blacklist:prefix:";
inline constexpr std::string_view kIpbKeyPrefix6 = "ip_blacklist:prefix6:";
// Written after every full rewrite of the lookup keys. A Redis that lost its data (restarted without
// persistence, flushed) lacks it, and the filter then rewrites the keys from the table.
inline constexpr std::string_view kIpbKeySynced = "ip_blacklist:synced";

// A "YYYY-MM-DD hh:mm:ss" text in local time; none for no text, an empty one or one that does not read.
std::optional<std::time_t> parseTimeStr(const std::optional<std::string>& text);

// Whole seconds from `now` until the expiry, at least 1; none without an expiry.
std::optional<int64_t> ttlSecondsOf(std::optional<std::time_t> expiry, std::time_t now);
std::optional<int64_t> ttlSecondsOf(std::optional<std::time_t> expiry);

// A time-to-live rounded up to whole minutes, at least one minute.
int64_t ttlWholeMinutes(int64_t seconds);

// The first four groups of an IPv6 address ("2001:db8:0:0"), or "" for anything else, IPv4 and
// IPv4-mapped addresses included.
std::string ipv6Prefix64(std::string_view text);

// The lookup keys one rule text writes: its own key, then the /64 key when it has one. None for a blank
// text.
std::vector<std::string> ipbRuleKeys(std::string_view ip);

// How long a lookup key is written for: seconds in whole minutes, or none for a key without end.
using IpbKeyLife = std::optional<int64_t>;
// Several rules can write one key (two addresses of one /64, "a.b.*" and "a.b*"); the key keeps the
// longest life that any of them gives it.
void ipbWantKey(std::map<std::string, IpbKeyLife>& wanted, const std::string& key, IpbKeyLife life);
// The keys of the active rules that are not past their end at `now`, each with its longest life.
std::map<std::string, IpbKeyLife> ipbWantedKeys(const std::vector<IpBlacklistRow>& rules, std::time_t now);

// The keys asked for a caller's address: the address as received, then the keys of its host part (a
// port and brackets dropped, an IPv4-mapped address read as IPv4): the exact host, its IPv4 prefixes
// longest first, or its /64 prefix. None for a blank address.
std::vector<std::string> ipbLookupKeys(std::string_view address);

// Longest rule text accepted; every address form fits well within it.
inline constexpr size_t kIpbRuleMaxLength = 64;
// True when the text holds only what an address or wildcard rule is made of (digits, a-f, A-F, ".",
// ":", "*"), is not empty and not longer than kIpbRuleMaxLength.
bool ipbRuleTextValid(std::string_view ip);

// --- nginx deny file (no I/O) ---------------------------------------------------------------------

inline constexpr std::string_view kIpbNginxFileName = "ip_blacklist.conf";

// The whole deny file for the rules read newest first: the header naming `folder` (ending with "/"),
// then the lines of every rule that is not past its expiry at `now`.
std::string ipbNginxText(std::string_view folder, const std::vector<IpBlacklistRow>& rules, std::time_t now);

// The commands that ask nginx to reload, in the order tried.
std::vector<std::vector<std::string>> ipbReloadAttempts(const std::string& nginx, bool root);

// --- Redis, files and nginx ----------------------------------------------------------------------

// Writes (SETEX with the ttl in whole minutes, or SET) or deletes the lookup keys of one rule. A key
// that another active rule writes too keeps that rule's life (the longer one) rather than being deleted
// or shortened. Redis errors are ignored.
void ipbSyncOne(const std::string& ip, bool blocked, std::optional<int64_t> ttl = std::nullopt);

// True when a lookup key of the address exists; false when Redis fails.
bool ipbBlocked(std::string_view address);

struct ipbNginxConf {
  std::string path;
  std::string content;
};

struct IpbGenerated {
  ipbNginxConf conf;
  std::optional<std::string> error;
};

// The nginx program: NGINX_PATH, else the first existing of the usual install paths.
std::string ipbNginxPath();

// Reads the active rules, builds the deny file and writes it; the error text on failure.
IpbGenerated ipbGenerateNginxConf();

// Writes the file whole: the text goes into a new file in the same folder, which then replaces the old
// one, so nginx never reads half a file and a failure leaves the old one as it was.
std::optional<std::string> writeIpbNginxFile(const std::string& path, const std::string& content);

// Asks nginx to reload; failures are logged only.
void ipbReloadNginx();

// Regenerates the file and, when that worked, reloads nginx; generation errors are dropped.
void ipbRegenerateNginxSilently();

// --- pipeline and start-up ------------------------------------------------------------------------

// Only member paths outside the member configuration reads are examined by the IP filter.
bool ipFilterExamines(std::string_view path);

// The IP filter stage; returns true when it answered (a blocked caller).
bool ipBlockMiddleware(Request& req, Response& res);

// Start-up: retire expired rules and rewrite the Redis lookup keys. Failures never stop the start.
void refreshBlacklistCache();

}  // namespace vemo
