#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace vemo {

// One entry of the back-office menu; empty texts and an empty list are keys the entry does not have.
struct MenuEntry {
  std::string_view name, title, icon, jump;
  std::vector<MenuEntry> list;
};

// Written in ascending key order (icon, jump, list, name, title), leaving out the keys it does not have.
void writeJson(JsonWriter& w, const MenuEntry& e);

// The menu of an administrator of this type: type 1 also gets the console and the system settings.
std::vector<MenuEntry> buildAdminMenu(int64_t type);

}  // namespace vemo
