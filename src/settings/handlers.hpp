/*
 * Every handler shares one signature: it reads the Request, puts its answer into the Response and
 * returns nothing, so an early refusal is either written to the Response or thrown as an
 * exception. Names such as handleAdd and handleList recur from one namespace to the next, so
 * callers have to qualify them. A definition whose parameters differ from the declaration here is
 * a separate overload, and the mismatch surfaces only when linking.
 */
#pragma once

// The request handlers of this area, for the route table (src/app/route_table.cpp).

#include "platform/http.hpp"

namespace vemo {

namespace settings::channels {
void handleAdd(Request& req, Response& res);
void handleCheck(Request& req, Response& res);
void handleDelete(Request& req, Response& res);
void handleList(Request& req, Response& res);
void handleUpdate(Request& req, Response& res);
}  // namespace settings::channels

namespace settings::content {
void handleAbout(Request& req, Response& res);
void handleAboutUpdate(Request& req, Response& res);
void handleAgreementAuthorisation(Request& req, Response& res);
void handleAgreementList(Request& req, Response& res);
void handleAgreementLoan(Request& req, Response& res);
void handleAgreementService(Request& req, Response& res);
void handleAgreementUpdate(Request& req, Response& res);
void handleAppPath(Request& req, Response& res);
void handleBanner(Request& req, Response& res);
void handleGuide(Request& req, Response& res);
void handleServiceInfo(Request& req, Response& res);
void handleServiceUpdate(Request& req, Response& res);
void handleSpreadInfo(Request& req, Response& res);
void handleSpreadUpdate(Request& req, Response& res);
}  // namespace settings::content

namespace settings::dayloans {
void handleAdd(Request& req, Response& res);
void handleByAmount(Request& req, Response& res);
// Takes its id from a form parameter, while add and update of a band read a JSON body.
void handleDelete(Request& req, Response& res);
void handleList(Request& req, Response& res);
// The overlap check uses the merged range: for a stored band of 100 to 500, a body with minAmount
// 0 and maxAmount 800 is checked as 100 to 800.
void handleUpdate(Request& req, Response& res);
}  // namespace settings::dayloans

namespace settings::globals {
void handleGlobalInfo(Request& req, Response& res);
// A negative day count is skipped, not refused: a body with -1 and a valid PIN stores the PIN and
// answers SUCCESS.
void handleGlobalUpdate(Request& req, Response& res);
}  // namespace settings::globals

namespace settings::languages {
void handleLanguageAdd(Request& req, Response& res);
void handleLanguageDelete(Request& req, Response& res);
// Looks up by code alone, so a deleted language is still returned; an unknown code answers SUCCESS
// with null data.
void handleLanguageDetail(Request& req, Response& res);
void handleLanguageEnable(Request& req, Response& res);
void handleLanguageGetDefault(Request& req, Response& res);
void handleLanguageList(Request& req, Response& res);
void handleLanguageSetDefault(Request& req, Response& res);
void handleLanguageSort(Request& req, Response& res);
void handleLanguageUpdate(Request& req, Response& res);
void handleWebLanguageInfo(Request& req, Response& res);
void handleWebLanguageList(Request& req, Response& res);
}  // namespace settings::languages

namespace settings::loans {
void handleInfo(Request& req, Response& res);
void handleUpdate(Request& req, Response& res);
}  // namespace settings::loans

namespace settings::words {
void handleAdd(Request& req, Response& res);
void handleAll(Request& req, Response& res);
void handleDelete(Request& req, Response& res);
void handleList(Request& req, Response& res);
void handleUpdate(Request& req, Response& res);
}  // namespace settings::words

namespace settings::system {
void handleSystemAdd(Request& req, Response& res);
void handleSystemDelete(Request& req, Response& res);
void handleSystemDetail(Request& req, Response& res);
void handleSystemList(Request& req, Response& res);
void handleSystemUpdate(Request& req, Response& res);
}  // namespace settings::system

}  // namespace vemo
