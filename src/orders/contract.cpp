#include "frame/response.hpp"
#include "orders/handlers.hpp"
#include "orders/store.hpp"

namespace vemo {

// ---- the administrator's contract view -------------------------------------------------------------

namespace orders::contract {

// The contract of any order; the signature itself is never shown.
void handleAdminContractInfo(Request& req, Response& res) {
  JsonBody body(req.body);
  if (!keysHaveKinds(body, {{"orderId", JsonKind::String}}))
    return writeResult(res, kRefusalCode, kParamInvalid);
  auto contract = findContract(body.str("orderId").value_or(""));
  if (!contract) return writeData(res, 0, "SUCCESS");
  writeData(res, 0, "SUCCESS", encodeRecord(*contract));
}

}  // namespace orders::contract

}  // namespace vemo
