#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/router.hpp"
#include "platform/json.hpp"
#include "platform/sql.hpp"

namespace vemo {

// One promotion channel; rows are addressed by the code.
struct ConfigChannelRow {
  std::string channelCode;
  std::optional<std::string> channelName;
  std::optional<int64_t> uvCount;
  std::optional<int64_t> memberCount;
  std::optional<int64_t> orderCount;
  std::optional<std::string> channelPath;
  std::optional<std::string> appPath;
  std::optional<int64_t> deleted;
  std::optional<std::string> addTime;
  std::optional<std::string> updateTime;
};

void writeJson(JsonWriter& w, const ConfigChannelRow& c);

// Rows of a query selecting CHANNEL_CODE, CHANNEL_NAME, UV_COUNT, MEMBER_COUNT, ORDER_COUNT, CHANNEL_PATH,
// APP_PATH, DELETED, ADD_TIME, UPDATE_TIME in that order. A value that does not convert (a NULL code
// included) throws DbError.
std::vector<ConfigChannelRow> scanChannels(const Rows& rows);

// The channel of that code, closed ones included. Throws DbError.
std::optional<ConfigChannelRow> channelByCode(const std::string& code);

// One more order (or registration) through the channel. Relative, so simultaneous ones all count. The
// first form, for registrations, stamps the update time; applications leave it. Throws DbError.
void channelCountRegistration(Connection& conn, const std::string& code);
void channelCountApplication(const std::string& code);

// Eight characters, each drawn uniformly from 0-9A-Z with the secure random source.
std::string randChannelCode();

}  // namespace vemo
