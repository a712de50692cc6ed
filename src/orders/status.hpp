#pragma once

#include <optional>
#include <string>

#include "orders/store.hpp"
#include "platform/json.hpp"

namespace vemo {

struct StatusChange {
  std::string msg;
  bool ok = false;
};
// Moves the order to status `code` with the status words and the money effect, in one transaction.
StatusChange doUpdateStatus(const std::string& orderId, const std::string& code,
                            const std::optional<std::string>& content);

// The status code of a batch request: a string as it is, a number truncated toward zero, any other
// value its JSON text, trimmed.
std::string batchStatusCode(const ordered_json& value);

}  // namespace vemo
