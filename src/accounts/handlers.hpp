#pragma once

// The request handlers of this area, for the route table (src/app/route_table.cpp).

#include "platform/http.hpp"

namespace vemo {

namespace accounts {
void handleAdd(Request& req, Response& res);
void handleDelete(Request& req, Response& res);
void handleList(Request& req, Response& res);
void handleMenu(Request& req, Response& res);
void handleLogin(Request& req, Response& res);
void handleLoginLog(Request& req, Response& res);
void handleLogout(Request& req, Response& res);
void handleSession(Request& req, Response& res);
void handleUpdate(Request& req, Response& res);
void handleUpdatePassword(Request& req, Response& res);
}  // namespace accounts

}  // namespace vemo
