/*
 * Builds the back-office menu for the logged-in administrator and sends it as JSON. handleMenu
 * reads the account by the session's id, buildAdminMenu picks the entries by its type, and
 * writeJson puts one entry on the writer. Entries hold views, here of string literals, so a text
 * built at run time would have to outlive the menu.
 */
#include "accounts/menu.hpp"

#include "accounts/admin_user.hpp"
#include "frame/db.hpp"
#include "frame/response.hpp"
#include "frame/session.hpp"

namespace vemo {

void writeJson(JsonWriter& w, const MenuEntry& e) {
  w.beginObject();
  if (!e.icon.empty()) w.field("icon", e.icon);
  if (!e.jump.empty()) w.field("jump", e.jump);
  // The nested list comes back from encodeList as finished JSON, so it goes in raw instead of as a
  // quoted text.
  if (!e.list.empty()) w.key("list").raw(encodeList(e.list));
  if (!e.name.empty()) w.field("name", e.name);
  if (!e.title.empty()) w.field("title", e.title);
  w.endObject();
}

std::vector<MenuEntry> buildAdminMenu(int64_t type) {
  std::vector<MenuEntry> menu;
  // Type 1 gets seven top-level entries, other types the last five. This decides only what is
  // shown; accessStage makes its own test of type 1 for FullAdmin routes.
  if (type == 1) {
    menu.push_back({"", "控制台", "layui-icon-home", "/index", {}});
    menu.push_back({"sysset",
                    "系统设置",
                    "layui-icon-set",
                    "",
                    {
                        {"daikuan", "贷款设置", "", "sysset/daikuanshezhi", {}},
                        {"tianxishezhi", "天息设置", "", "sysset/tianxishezhi", {}},
                        {"orderstatus", "订单状态", "", "sysset/orderstatus/osList", {}},
                        {"language", "语言管理", "", "sysset/language", {}},
                        {"service", "客服配置", "", "sysset/service", {}},
                    }});
  }
  menu.push_back({"member",
                  "会员管理",
                  "layui-icon-face-smile",
                  "member/memberList",
                  {
                      {"memberList", "会员列表", "", "member/memberList", {}},
                      {"recentLogin", "最近登录", "", "member/recentLogin", {}},
                  }});
  menu.push_back({"order", "订单管理", "layui-icon-app", "order/orderList", {}});
  menu.push_back({"repayManage", "还款管理", "layui-icon-rmb", "order/repayManage", {}});
  menu.push_back({"ipBlack", "IP封禁", "layui-icon-shield", "order/ipBlack", {}});
  menu.push_back({"setpwd", "修改密码", "layui-icon-password", "set/user/password", {}});
  return menu;
}

namespace accounts {

constexpr std::string_view kNotLoggedIn = R"({"code":401,"msg":"未登录"})";

void handleMenu(Request& req, Response& res) {
  std::optional<AdminUserRow> admin;
  try {
    admin = adminUserByID(attrStr(req, "id"));
  } catch (const DbError&) {
    // An account that cannot be read is answered like a missing one.
  }
  // The refusal goes out with HTTP status 200, so a client has to read the 401 in the body.
  if (!admin) return writeJSON(res, 200, kNotLoggedIn);
  JsonWriter w;
  // An account without a type counts as type 0 and gets the shorter menu.
  w.beginObject()
      .field("code", 0)
      .key("data")
      .raw(encodeList(buildAdminMenu(admin->type.value_or(0))))
      .endObject();
  writeJSON(res, 200, w.str());
}

}  // namespace accounts

}  // namespace vemo
