#include "frame/db.hpp"
#include "frame/response.hpp"
#include "orders/handlers.hpp"
#include "orders/model.hpp"

namespace vemo {

// ---- the administrator's contract view -------------------------------------------------------------

namespace {

constexpr std::string_view kSelectContract =
    "SELECT ORDER_ID, STATUS, AGREEMENT FROM ORDER_CONTRACT WHERE ORDER_ID=?";

}  // namespace

namespace orders::contract {

// The contract of any order; the signature itself is never shown.
void handleAdminContractInfo(Request& req, Response& res) {
  JsonBody body(req.body);
  if (!keysHaveKinds(body, {{"orderId", JsonKind::String}}))
    return writeResult(res, kRefusalCode, kParamInvalid);
  auto row = db().queryOne(kSelectContract, {body.str("orderId").value_or("")});
  if (!row) return writeData(res, 0, "SUCCESS");
  writeData(res, 0, "SUCCESS",
            encodeRecord(OrderContractRow{row->required(0), row->i64(1), row->str(2), std::nullopt}));
}

}  // namespace orders::contract

}  // namespace vemo
