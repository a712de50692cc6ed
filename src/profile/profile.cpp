#include "profile/profile.hpp"

#include <ctime>
#include <optional>
#include <vector>

#include "frame/db.hpp"
#include "frame/response.hpp"
#include "frame/session.hpp"
#include "members/member.hpp"
#include "members/store.hpp"
#include "members/web_member.hpp"
#include "orders/store.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/timefmt.hpp"

namespace vemo {

namespace profile::stages {

// The order fields the member's account view and repayment list use.
const OrderView& briefView() {
  static const OrderView view{"orderId",         "phone",           "name",         "loanDeadline",
                              "deadlineType",    "loanDeadlineDay", "loanRate",     "sumLoan",
                              "monthlyPayments", "monthPayDay",     "createDate",   "status",
                              "statusName",      "statusContent",   "everApproved", "repaymentAmount",
                              "repaymentDate",   "deleted"};
  return view;
}

const std::string& selectOrderBriefs() {
  static const std::string sql =
      "SELECT " + selectList(briefView(), true) +
      " FROM ORDER_INFO o LEFT JOIN MEMBER_INFO m ON o.PHONE = m.ID WHERE o.PHONE = ? "
      "AND o.DELETED = 0";
  return sql;
}

constexpr std::string_view kCountMemberOrders = "SELECT COUNT(*) FROM ORDER_INFO WHERE PHONE = ?";
// Only the columns the clash test looks at; the rows are those of the full member select.
constexpr std::string_view kSelectOthersByIdcard =
    "SELECT ID FROM MEMBER_INFO WHERE IDCARD = ? AND DELETED = 0 AND ID != ?";
// NAME_KEY is the stored comparison form of NAME (schema/004_scale.sql), so only members whose name
// normalizes the same are read, through its index.
constexpr std::string_view kSelectOthersWithName =
    "SELECT ID, NAME FROM MEMBER_INFO WHERE NAME_KEY = ? AND NAME IS NOT NULL AND NAME != '' AND DELETED = 0 "
    "AND ID != ?";
constexpr std::string_view kSelectPlan =
    "SELECT ID, PERIOD_NO, AMOUNT, DUE_DATE, STATUS, REPAY_DATE "
    "FROM ORDER_REPAY_PLAN WHERE ORDER_ID = ? ORDER BY PERIOD_NO ASC";

constexpr std::string_view kSuccess = "SUCCESS";
constexpr std::string_view kNotLoggedIn = "请先登录";
constexpr std::string_view kDuplicateIdentity = "存在相同资料,无法申请贷款";

// Ordinary texts and the image paths of the detail and member columns, in characters.
constexpr size_t kTextChars = 255;
constexpr size_t kLongTextChars = 512;
constexpr size_t kIdcardChars = 64;

// The member's not-deleted orders in the database's order; rows that do not convert are skipped and a
// failed query gives none.
std::vector<Order> ordersByMemberID(const std::string& id) {
  std::vector<Order> out;
  try {
    for (const auto& row : db().query(selectOrderBriefs(), {id})) {
      try {
        // A date-time that cannot be read is shown as none.
        out.push_back(readOrder(row, briefView(), RowRead::Lenient));
      } catch (const DbError&) {
      }
    }
  } catch (const DbError&) {
    out.clear();
  }
  return out;
}

// Deleted orders count too; a failed count is no order.
bool hasLoanOrder(const std::string& id) {
  try {
    auto row = db().queryOne(kCountMemberOrders, {id});
    return row && row->i64(0).value_or(0) > 0;
  } catch (const DbError&) {
    return false;
  }
}

// True when another not-deleted member who has an order uses the same identity-card number, or a name
// equal after normalising.
bool hasDuplicateInfoWithOrder(const std::string& currentId, const std::string& name,
                               const std::string& idcard) {
  if (!idcard.empty()) {
    try {
      for (const auto& row : db().query(kSelectOthersByIdcard, {idcard, currentId})) {
        if (hasLoanOrder(row.required(0))) return true;
      }
    } catch (const DbError&) {
      // An unreadable card match goes on with the name test.
    }
  }
  if (name.empty()) return false;
  std::string wanted = normalizeName(name);
  try {
    for (const auto& row : db().query(kSelectOthersWithName, {wanted, currentId})) {
      if (normalizeName(row.text(1)) == wanted && hasLoanOrder(row.required(0))) return true;
    }
  } catch (const DbError&) {
  }
  return false;
}

// Every submitted text must fit its column: a longer one would fail the statements half way, so the
// stage is refused before anything is written.
void refuseOversizedDetails(const MemberDetailRow& d) {
  for (const auto* v : {&d.name,
                        &d.location,
                        &d.alipayAccount,
                        &d.sesameCreditScore,
                        &d.education,
                        &d.sesameCreditStatus,
                        &d.organization,
                        &d.organizationAddress,
                        &d.position,
                        &d.seniority,
                        &d.organizationPhone,
                        &d.monthlyIncome,
                        &d.contact,
                        &d.contactRelationShip,
                        &d.contactPhone,
                        &d.emergentContact,
                        &d.emergentContactRelationShip,
                        &d.emergentContactPhone,
                        &d.bankName,
                        &d.bankCard}) {
    refuseLongText(*v, kTextChars);
  }
  for (const auto* v :
       {&d.address, &d.idcardFront, &d.idcardBack, &d.idcardHand, &d.organizationAddressDetail}) {
    refuseLongText(*v, kLongTextChars);
  }
  refuseLongText(d.idcard, kIdcardChars);
}

// The stage's body as a detail record of the session's member (an `id` in the body is ignored). Throws
// the refusal of a body that is not a JSON object (an empty one is a stage without details: it would
// otherwise clear the identity columns) and of a detail that is not a text or does not fit its column.
MemberDetailRow stageInput(const Request& req) {
  JsonBody body(req.body);
  constexpr auto kText = JsonKind::String;
  bool emptyBody = trimWhiteSpace(req.body).empty();
  if ((!body.complete() && !emptyBody) || !keysHaveKinds(body, {{"name", kText},
                                                                {"idcard", kText},
                                                                {"location", kText},
                                                                {"address", kText},
                                                                {"idcardFront", kText},
                                                                {"idcardBack", kText},
                                                                {"idcardHand", kText},
                                                                {"alipayAccount", kText},
                                                                {"sesameCreditScore", kText},
                                                                {"education", kText},
                                                                {"sesameCreditStatus", kText},
                                                                {"organization", kText},
                                                                {"organizationAddress", kText},
                                                                {"organizationAddressDetail", kText},
                                                                {"position", kText},
                                                                {"seniority", kText},
                                                                {"organizationPhone", kText},
                                                                {"monthlyIncome", kText},
                                                                {"contact", kText},
                                                                {"contactRelationShip", kText},
                                                                {"contactPhone", kText},
                                                                {"emergentContact", kText},
                                                                {"emergentContactRelationShip", kText},
                                                                {"emergentContactPhone", kText},
                                                                {"bankName", kText},
                                                                {"bankCard", kText}})) {
    throw Refusal{kRefusalCode, std::string(kParamInvalid)};
  }
  MemberDetailRow d = memberDetailFromJson(body);
  d.id = attrStr(req, "id");
  refuseOversizedDetails(d);
  return d;
}

// A failed detail write is not reported: the stage flag is what the application checks.
void writeDetailIgnoringFailure(const MemberDetailRow& d) {
  try {
    updateMemberDetailSelective(d);
  } catch (const DbError&) {
  }
}

void writeMemberInfoVO(JsonWriter& w, const MemberInfoRow& m) {
  w.beginObject()
      .field("id", m.id)
      .field("name", m.name)
      .field("level", m.level)
      .field("idInfo", m.idInfo)
      .field("basicInfo", m.basicInfo)
      .field("bankInfo", m.bankInfo)
      .field("addTime", m.addTime)
      .field("updateTime", m.updateTime)
      .field("status", m.status)
      .field("balance", m.balance)
      .field("withdrawal", m.withdrawal)
      .field("channelCode", m.channelCode)
      .field("channelName", m.channelName)
      .field("deviceType", m.deviceType)
      .field("lastLoginIp", m.lastLoginIp)
      .field("lastLoginCountry", m.lastLoginCountry)
      .field("lastLoginCity", m.lastLoginCity)
      .field("email", m.email)
      .field("emailVerified", m.emailVerified)
      .key("withdrawalStatus")
      .null()
      .key("orderList")
      .beginArray()
      .endArray()
      .key("detail")
      .null()
      .endObject();
}

void handleMemberInfo(Request& req, Response& res) {
  std::string id = attrStr(req, "id");
  std::optional<MemberInfoRow> member;
  if (!id.empty()) member = memberFindByID(id);
  if (!member) return writeData(res, 401, kNotLoggedIn);
  std::optional<MemberDetailRow> detail = memberDetailByID(id);
  std::vector<Order> orders = ordersByMemberID(id);

  JsonWriter w;
  w.beginObject().key("detail");
  if (detail) {
    writeJson(w, *detail);
  } else {
    w.null();
  }
  bool everApproved = false;
  for (const auto& o : orders) everApproved = everApproved || o.EverApproved.value_or(0) == 1;
  w.field("everApproved", everApproved ? 1 : 0).key("info");
  writeMemberInfoVO(w, *member);
  w.key("orderList").beginArray();
  if (!orders.empty()) {
    const Order& first = orders.front();
    w.beginObject()
        .field("everApproved", first.EverApproved.value_or(0))
        .field("orderId", first.OrderId)
        .field("status", first.Status)
        .field("statusName", first.StatusName)
        .endObject();
  }
  w.endArray().key("withdrawalStatus");
  if (orders.empty()) {
    w.null();
  } else {
    static const OrderView withdrawal{"statusContent", "statusName"};
    w.beginObject();
    writeFields(w, orders.front(), withdrawal);
    w.endObject();
  }
  w.endObject();
  writeData(res, 0, kSuccess, w.str());
}

void handleIdentityStage(Request& req, Response& res) {
  const MemberDetailRow d = stageInput(req);
  std::string now = nowTimestamp();
  if (hasDuplicateInfoWithOrder(d.id, d.name.value_or(""), d.idcard.value_or(""))) {
    return writeResult(res, kRefusalCode, kDuplicateIdentity);
  }
  writeDetailIgnoringFailure(d);
  // Photos that were not sent are cleared in the member row, unlike the detail row.
  memberSetIdentity(d.id, {d.name, d.idcard, d.idcardBack, d.idcardFront, d.idcardHand}, now);
  writeResult(res, 0, kSuccess);
}

void completeStage(Request& req, Response& res, void (*setFlag)(const std::string& memberId)) {
  const MemberDetailRow d = stageInput(req);
  writeDetailIgnoringFailure(d);
  setFlag(d.id);
  writeResult(res, 0, kSuccess);
}

void handleBasicStage(Request& req, Response& res) {
  completeStage(req, res, memberSetBasicInfoDone);
}

void handleBankStage(Request& req, Response& res) {
  completeStage(req, res, memberSetBankInfoDone);
}

struct webPlanItem {
  std::optional<int64_t> periodNo;
  std::optional<Dec2> amount;
  std::optional<std::string> dueDate;
  std::optional<int64_t> status;
  std::optional<std::string> repayDate;
};

void writeJson(JsonWriter& w, const webPlanItem& p) {
  w.beginObject()
      .field("periodNo", p.periodNo)
      .field("amount", p.amount)
      .field("dueDate", p.dueDate)
      .field("status", p.status)
      .field("repayDate", p.repayDate)
      .endObject();
}

// The order's instalments by period; rows that do not convert are skipped, a failed query gives none.
std::vector<webPlanItem> planOf(const std::string& orderId) {
  std::vector<webPlanItem> out;
  try {
    for (const auto& r : db().query(kSelectPlan, {orderId})) {
      try {
        out.push_back({r.i64(1), r.dec2(2), r.time(3), r.i64(4), r.time(5)});
      } catch (const DbError&) {
      }
    }
  } catch (const DbError&) {
    out.clear();
  }
  return out;
}

// An approved order viewed for the first time gets its plan here; a failure shows no instalments.
void ensurePlanQuietly(const Order& order) {
  try {
    ensurePlan(order);
  } catch (const DbError&) {
  } catch (const Refusal&) {
  }
}

void handleRepaymentList(Request& req, Response& res) {
  JsonWriter w;
  w.beginObject().key("items").beginArray();
  for (const auto& o : ordersByMemberID(attrStr(req, "id"))) {
    if (o.EverApproved.value_or(0) != 1) continue;
    ensurePlanQuietly(o);
    static const OrderView before{"createDate",  "deadlineType",    "loanDeadline", "loanDeadlineDay",
                                  "monthPayDay", "monthlyPayments", "orderId"};
    static const OrderView after{"repaymentAmount", "repaymentDate", "status", "statusName", "sumLoan"};
    w.beginObject();
    writeFields(w, o, before);
    w.key("plans").raw(encodeList(planOf(o.OrderId)));
    writeFields(w, o, after);
    w.endObject();
  }
  w.endArray().endObject();
  writeData(res, 0, kSuccess, w.str());
}

bool droppedFromName(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || (c >= 0x21 && c <= 0x2F) ||
         (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

}  // namespace profile::stages

std::string normalizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (!profile::stages::droppedFromName(c))
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : name[i];
      ++i;
      continue;
    }
    size_t len = utf8SequenceLength(name, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(name.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace vemo
