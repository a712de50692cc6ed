#pragma once

// The request handlers of this area, for the route table (src/app/route_table.cpp).

#include "platform/http.hpp"

namespace vemo {

namespace profile::email {
void handleBind(Request& req, Response& res);
void handleResetPassword(Request& req, Response& res);
void handleSendBindCode(Request& req, Response& res);
void handleSendResetCode(Request& req, Response& res);
void handleStatus(Request& req, Response& res);
void handleUnbind(Request& req, Response& res);
void handleVerifyResetCode(Request& req, Response& res);
}  // namespace profile::email

namespace profile::stages {
void handleBankStage(Request& req, Response& res);
void handleBasicStage(Request& req, Response& res);
void handleIdentityStage(Request& req, Response& res);
void handleMemberInfo(Request& req, Response& res);
void handleRepaymentList(Request& req, Response& res);
}  // namespace profile::stages

}  // namespace vemo
