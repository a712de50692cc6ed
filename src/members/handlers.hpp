/*
 * Declares request handlers that share one signature: input comes from the Request, the answer
 * goes into the Response and nothing is returned. The namespaces keep equal names apart, as with
 * the two handleList functions, so a route has to name its handler with its namespace.
 */
#pragma once

// The request handlers of this area, for the route table (src/app/route_table.cpp).

#include "platform/http.hpp"

namespace vemo {

namespace members::admin {
void handleAdd(Request& req, Response& res);
void handleAdjustBalance(Request& req, Response& res);
void handleBankUpdate(Request& req, Response& res);
void handleDetailInfo(Request& req, Response& res);
void handleDetailUpdate(Request& req, Response& res);
void handleList(Request& req, Response& res);
void handleNumber(Request& req, Response& res);
void handleRecentLogin(Request& req, Response& res);
void handleUpdate(Request& req, Response& res);
void handleUpdateWithdrawalPwd(Request& req, Response& res);
}  // namespace members::admin

namespace members::ipRecords {
// Answers SUCCESS even when the body carries no id.
void handleDelete(Request& req, Response& res);
// Answers all records, newest first, and takes no input from the request.
void handleList(Request& req, Response& res);
}  // namespace members::ipRecords

namespace members::web {
void handleLogin(Request& req, Response& res);
void handleLoginPhoneCode(Request& req, Response& res);
void handleLogout(Request& req, Response& res);
void handleRegister(Request& req, Response& res);
void handleRegisterPhoneCode(Request& req, Response& res);
}  // namespace members::web

}  // namespace vemo
