/*
 * Declares the order endpoints with one shared signature, in a nested namespace per area so that
 * listing and web can both have a handleOrderList. The edit handlers write their answer to the
 * Response or throw Refusal to reject a request.
 */
#pragma once

// The request handlers of this area, for the route table (src/app/route_table.cpp).

#include "platform/http.hpp"

namespace vemo {

namespace orders::contract {
void handleAdminContractInfo(Request& req, Response& res);
}  // namespace orders::contract

namespace orders::dashboard {
void handleOverdue(Request& req, Response& res);
void handleStats(Request& req, Response& res);
}  // namespace orders::dashboard

namespace orders::edit {
// Saves the deleted flag first, then removes the plan; a database error in that removal is ignored
// and success is still answered.
void handleDelete(Request& req, Response& res);
void handleUpdate(Request& req, Response& res);
// Stored principal plus sumLoanAdd minus sumLoanDel: 5000 with 1000 and 200 gives 5800. An absent
// amount counts as 0.
void handleUpdateAmount(Request& req, Response& res);
void handleUpdateBankCard(Request& req, Response& res);
void handleUpdateLoanDeadline(Request& req, Response& res);
void handleUpdateLoanInfo(Request& req, Response& res);
void handleUpdateName(Request& req, Response& res);
void handleUpdatePhone(Request& req, Response& res);
void handleUpdateSumLoan(Request& req, Response& res);
void handleUpdateWithdrawal(Request& req, Response& res);
}  // namespace orders::edit

namespace orders::listing {
void handleOrderList(Request& req, Response& res);
// Without a true pinned flag the order is unpinned.
void handlePin(Request& req, Response& res);
void handlePinnedList(Request& req, Response& res);
void handleRepayPlanList(Request& req, Response& res);
void handleRepayPlanOrderList(Request& req, Response& res);
}  // namespace orders::listing

namespace orders::status {
void handleBatchUpdateStatus(Request& req, Response& res);
void handleMarkRepaid(Request& req, Response& res);
void handleUpdateStatus(Request& req, Response& res);
}  // namespace orders::status

namespace orders::web {
void handleApply(Request& req, Response& res);
void handleContractInfo(Request& req, Response& res);
void handleContractSign(Request& req, Response& res);
void handleOrderDetail(Request& req, Response& res);
void handleOrderList(Request& req, Response& res);
void handleWithdrawal(Request& req, Response& res);
}  // namespace orders::web

}  // namespace vemo
