/*
 * Lists and deletes the rows of IP_REGISTER_RECORD. The list goes from the query through
 * ipRegisterRecordFrom into rows that writeJson encodes, while deletion takes one id from the JSON
 * body.
 */
#include "frame/db.hpp"
#include "frame/response.hpp"
#include "members/handlers.hpp"

namespace vemo {

// The addresses registrations came from, which the registration limit counts; written by registration
// and read and pruned here.
namespace members::ipRecords {

// ipRegisterRecordFrom reads these four columns by position, so their order has to match its
// indexes 0 to 3.
constexpr std::string_view kSelectIpRecords =
    "SELECT ID, IP_ADDRESS, MEMBER_ID, REGISTER_TIME FROM IP_REGISTER_RECORD ORDER BY REGISTER_TIME DESC";
constexpr std::string_view kDeleteIpRecord = "DELETE FROM IP_REGISTER_RECORD WHERE ID=?";

struct IpRegisterRecordRow {
  std::string id;
  std::optional<std::string> ipAddress;
  std::optional<std::string> memberId;
  std::optional<std::string> registerTime;
};

void writeJson(JsonWriter& w, const IpRegisterRecordRow& r) {
  w.beginObject();
  w.field("id", r.id);
  w.field("ipAddress", r.ipAddress);
  w.field("memberId", r.memberId);
  w.field("registerTime", r.registerTime);
  w.endObject();
}

IpRegisterRecordRow ipRegisterRecordFrom(const Row& row) {
  return {row.required(0), row.str(1), row.str(2), row.time(3)};
}

void handleList(Request&, Response& res) {
  std::vector<IpRegisterRecordRow> items;
  for (const Row& row : db().query(kSelectIpRecords)) items.push_back(ipRegisterRecordFrom(row));
  writeData(res, 0, "SUCCESS", itemsWrapper(encodeList(items)));
}

void handleDelete(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string id = body.str("id").value_or("");
  // With a missing or empty id no statement is run. The answer is SUCCESS in that case too, as it
  // is for an id that matches no row.
  if (!id.empty()) db().exec(kDeleteIpRecord, {id});
  writeResult(res, 0, "SUCCESS");
}

}  // namespace members::ipRecords

}  // namespace vemo
