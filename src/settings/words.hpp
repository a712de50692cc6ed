#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/router.hpp"
#include "platform/json.hpp"
#include "platform/sql.hpp"

namespace vemo {

// One row of the order status words; also the body of add and update.
struct ConfigOrderWords {
  std::string tipsId;
  std::optional<std::string> tipsName;
  std::optional<std::string> tipsNameEn;
  std::optional<std::string> tipsNameTw;
  std::optional<std::string> tipsNameMs;
  std::optional<std::string> tipsNameEs;
  std::optional<std::string> loanOrderContent;
  std::optional<std::string> loanOrderContentEn;
  std::optional<std::string> loanOrderContentTw;
  std::optional<std::string> loanOrderContentMs;
  std::optional<std::string> loanOrderContentEs;
  std::optional<int64_t> loanOrderStatus;
  std::optional<std::string> orderMessageContent;
  std::optional<int64_t> orderMessageStatus;
  std::optional<std::string> withdrawContent;
  std::optional<int64_t> withdrawStatus;
  std::optional<int64_t> deleted;
};

void writeJson(JsonWriter& w, const ConfigOrderWords& c);

// Rows of a select of the seventeen word columns in table order. Throws DbError on a bad row.
std::vector<ConfigOrderWords> scanWords(const Rows& rows);

// The next status code: the largest code among ALL rows (deleted ones too) that reads as a signed
// decimal integer, plus one; "1" for none. Pure, for the add endpoint and its tests.
std::optional<std::string> nextTipsId(const std::vector<std::string>& codes);

// The clients' copy of the status words (the same answer as the back office's full list), registered

}  // namespace vemo
