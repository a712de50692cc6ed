#pragma once

// The statements on IP_BLACKLIST, the only code that reads or writes the table. Database failures throw
// DbError.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "domain/ip_rules.hpp"
#include "platform/json.hpp"
#include "platform/sql.hpp"

namespace vemo {

void writeJson(JsonWriter& w, const IpBlacklistRow& r);

// Rows of the seven columns in table order; a row that does not read throws DbError.
std::vector<IpBlacklistRow> scanIpBlacklist(const Rows& rows);

std::optional<IpBlacklistRow> ipbSelectByIp(const std::string& ip);
std::optional<IpBlacklistRow> ipbSelectById(std::optional<int64_t> id);
// The active rules, newest first.
std::vector<IpBlacklistRow> ipbSelectActive();
void ipbInsert(const std::string& ip, const std::optional<std::string>& remark,
               const std::optional<std::string>& operatorName, int64_t status,
               std::optional<std::time_t> expiry);
// Writes the present fields of a row that has an ID; nothing runs without an ID or a field.
void ipbUpdateSelective(const IpBlacklistRow& row);
void ipbClearExpiry(int64_t id);
void ipbDeleteById(int64_t id);
// Switches off the active rules past their end; the number of rules switched off.
uint64_t ipbRetireExpired();

// The filters of the back-office list; an empty text or no status filters nothing.
struct IpbListFilter {
  std::string ip;      // part of the rule text
  std::string remark;  // part of the remark
  std::optional<int64_t> status;
};
int64_t ipbCount(const IpbListFilter& filter);
// One page of the filtered rules, newest first.
std::vector<IpBlacklistRow> ipbSelectPage(const IpbListFilter& filter, int64_t limit, int64_t offset);

}  // namespace vemo
