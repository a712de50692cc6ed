#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frame/router.hpp"
#include "platform/json.hpp"

namespace vemo {

// One ADMIN_USER row; every column may be NULL.
struct AdminUserRow {
  std::optional<std::string> id, account, password, identityName, lastLoginTime, status;
  std::optional<int64_t> type, deleted;
  std::optional<std::string> name, phone, lastLoginIp;
};

// The request body of add and update: the same keys as the row.
using adminUserInput = AdminUserRow;

std::optional<AdminUserRow> adminUserByID(std::string_view id);
// The account with exactly this ID (untrimmed) whose DELETED is 0: the back-office check of a session.
std::optional<AdminUserRow> liveAdminUserByID(const std::string& id);
std::optional<AdminUserRow> adminUserByAccount(const std::string& account);
// Sets the present fields of the row with that ID; nothing happens without an ID or fields.
void adminUserUpdateSelective(const AdminUserRow& row);

// Start-up: with BOOTSTRAP_ADMIN_ACCOUNT and BOOTSTRAP_ADMIN_PASSWORD set and no live administrator,
// creates one (type 1, status "1").
void ensureBootstrapAdmin();

}  // namespace vemo
