/*
 * Reads and writes member records in MEMBER_INFO and MEMBER_INFO_DETAIL, and answers the
 * administration requests built on them. Rows become structs by column position, structs become
 * JSON for answers, and JSON bodies become structs whose optional fields decide which columns an
 * update touches. The handlers decode a body, check it, run SQL and turn expected failures into a
 * result code with a message. Money changes take a row lock on the member inside a transaction,
 * and a password change ends the member's sessions only after the commit.
 */
#include "members/member.hpp"

#include "frame/config.hpp"
#include "frame/db.hpp"
#include "frame/response.hpp"
#include "frame/session_store.hpp"
#include "platform/crypto.hpp"

namespace vemo {

// Statements and row readers shared by the store functions and the handlers below.
namespace {

// Has no DELETED condition, so members marked as deleted are found too; a caller that must exclude
// them has to look at the deleted field itself.
const std::string kSelectMemberById =
    "SELECT " + std::string(kMemberInfoColumns) + " FROM MEMBER_INFO WHERE ID = ?";
const std::string kSelectMemberByEmail =
    "SELECT " + std::string(kMemberInfoColumns) + " FROM MEMBER_INFO WHERE EMAIL = ? AND DELETED = 0 LIMIT 1";
const std::string kSelectDetailById =
    "SELECT " + std::string(kMemberDetailColumns) + " FROM MEMBER_INFO_DETAIL WHERE ID = ?";

constexpr std::string_view kMemberTable = "MEMBER_INFO";
constexpr std::string_view kDetailTable = "MEMBER_INFO_DETAIL";
constexpr std::string_view kAssign = "=?";
constexpr std::string_view kWhereId = " WHERE ID=?";

// Each count must equal the number of names in the matching column list of the header. Adding a
// column means changing the list, the count and the reader together.
constexpr size_t kMemberColumnCount = 27;
constexpr size_t kDetailColumnCount = 28;

// Fields are read by position, so the indexes follow kMemberInfoColumns exactly: index 0 is ID, 15
// is BALANCE, 26 is EMAIL_VERIFIED. A column inserted in the middle of the list shifts every index
// after it. ipBlockStatus has no column and stays absent here.
MemberInfoRow memberFromRow(const Row& r) {
  r.expectColumns(kMemberColumnCount);
  MemberInfoRow m;
  m.id = r.required(0);
  // ID is the one field that must be present; the others may be NULL and then stay absent.
  m.password = r.str(1);
  m.name = r.str(2);
  m.idcard = r.str(3);
  m.level = r.i64(4);
  m.idInfo = r.i64(5);
  m.basicInfo = r.i64(6);
  m.bankInfo = r.i64(7);
  m.idcardFront = r.str(8);
  m.idcardBack = r.str(9);
  m.idcardHand = r.str(10);
  m.addTime = r.time(11);
  m.updateTime = r.time(12);
  m.status = r.i64(13);
  m.deleted = r.i64(14);
  m.balance = r.dec2(15);
  m.withdrawal = r.dec2(16);
  m.channelCode = r.str(17);
  m.channelName = r.str(18);
  m.withdrawalPwd = r.str(19);
  m.deviceType = r.str(20);
  m.lastLoginIp = r.str(21);
  m.lastLoginCountry = r.str(22);
  m.lastLoginCity = r.str(23);
  m.lastLoginTime = r.time(24);
  m.email = r.str(25);
  m.emailVerified = r.i64(26);
  return m;
}

// Works like memberFromRow but follows kMemberDetailColumns, from ID at 0 to CREATE_DATE at 27.
// Scores, income and phone numbers are kept as text, with no numeric conversion.
MemberDetailRow detailFromRow(const Row& r) {
  r.expectColumns(kDetailColumnCount);
  MemberDetailRow d;
  d.id = r.required(0);
  d.name = r.str(1);
  d.idcard = r.str(2);
  d.location = r.str(3);
  d.address = r.str(4);
  d.idcardFront = r.str(5);
  d.idcardBack = r.str(6);
  d.idcardHand = r.str(7);
  d.alipayAccount = r.str(8);
  d.sesameCreditScore = r.str(9);
  d.education = r.str(10);
  d.sesameCreditStatus = r.str(11);
  d.organization = r.str(12);
  d.organizationAddress = r.str(13);
  d.organizationAddressDetail = r.str(14);
  d.position = r.str(15);
  d.seniority = r.str(16);
  d.organizationPhone = r.str(17);
  d.monthlyIncome = r.str(18);
  d.contact = r.str(19);
  d.contactRelationShip = r.str(20);
  d.contactPhone = r.str(21);
  d.emergentContact = r.str(22);
  d.emergentContactRelationShip = r.str(23);
  d.emergentContactPhone = r.str(24);
  d.bankName = r.str(25);
  d.bankCard = r.str(26);
  d.createDate = r.time(27);
  return d;
}

// The look-ups answer "none" for every failure: their callers treat an unreadable member as absent.
template <class T, class Convert>
std::optional<T> firstRow(std::string_view sql, const std::string& arg, Convert convert) {
  // The conversion runs inside the try as well, so a row with a NULL ID gives none, just like a
  // failed query. Errors of other types still reach the caller.
  try {
    auto row = db().queryOne(sql, {arg});
    if (!row) return std::nullopt;
    return convert(*row);
  } catch (const DbError&) {
    return std::nullopt;
  }
}

// An absent field stays absent, which later means "leave this column alone". The add, update and
// last-login times are not read, so a body cannot set them through this struct.
memberInput memberInputFrom(const JsonBody& b) {
  memberInput m;
  m.id = b.str("id");
  m.password = b.str("password");
  m.name = b.str("name");
  m.idcard = b.str("idcard");
  m.level = b.i64("level");
  m.idInfo = b.i64("idInfo");
  m.basicInfo = b.i64("basicInfo");
  m.bankInfo = b.i64("bankInfo");
  m.idcardFront = b.str("idcardFront");
  m.idcardBack = b.str("idcardBack");
  m.idcardHand = b.str("idcardHand");
  m.status = b.i64("status");
  m.deleted = b.i64("deleted");
  // Amounts are taken as the text of the number, so no digits are lost in a double before
  // exactAmounts checks them.
  m.balance = b.numberText("balance");
  m.withdrawal = b.numberText("withdrawal");
  m.channelCode = b.str("channelCode");
  m.channelName = b.str("channelName");
  m.withdrawalPwd = b.str("withdrawalPwd");
  m.deviceType = b.str("deviceType");
  m.lastLoginIp = b.str("lastLoginIp");
  m.lastLoginCountry = b.str("lastLoginCountry");
  m.lastLoginCity = b.str("lastLoginCity");
  m.email = b.str("email");
  m.emailVerified = b.i64("emailVerified");
  return m;
}

}  // namespace

// The two secret keys stay in the object with a null value, so its shape does not depend on them.
// ipBlockStatus is absent except where answerMemberPage has filled it in.
void writeJson(JsonWriter& w, const MemberInfoRow& m) {
  w.beginObject()
      .field("id", m.id)
      .key("password")
      .null()
      .field("name", m.name)
      .field("idcard", m.idcard)
      .field("level", m.level)
      .field("idInfo", m.idInfo)
      .field("basicInfo", m.basicInfo)
      .field("bankInfo", m.bankInfo)
      .field("idcardFront", m.idcardFront)
      .field("idcardBack", m.idcardBack)
      .field("idcardHand", m.idcardHand)
      .field("addTime", m.addTime)
      .field("updateTime", m.updateTime)
      .field("status", m.status)
      .field("deleted", m.deleted)
      .field("balance", m.balance)
      .field("withdrawal", m.withdrawal)
      .field("channelCode", m.channelCode)
      .field("channelName", m.channelName)
      .key("withdrawalPwd")
      .null()
      .field("deviceType", m.deviceType)
      .field("lastLoginIp", m.lastLoginIp)
      .field("lastLoginCountry", m.lastLoginCountry)
      .field("lastLoginCity", m.lastLoginCity)
      .field("lastLoginTime", m.lastLoginTime)
      .field("email", m.email)
      .field("emailVerified", m.emailVerified)
      .field("ipBlockStatus", m.ipBlockStatus)
      .endObject();
}

// Writes every field as stored, including the identity and bank card numbers, with no masking.
// Anything added to the struct reaches clients only once it is added here too.
void writeJson(JsonWriter& w, const MemberDetailRow& d) {
  w.beginObject()
      .field("id", d.id)
      .field("name", d.name)
      .field("idcard", d.idcard)
      .field("location", d.location)
      .field("address", d.address)
      .field("idcardFront", d.idcardFront)
      .field("idcardBack", d.idcardBack)
      .field("idcardHand", d.idcardHand)
      .field("alipayAccount", d.alipayAccount)
      .field("sesameCreditScore", d.sesameCreditScore)
      .field("education", d.education)
      .field("sesameCreditStatus", d.sesameCreditStatus)
      .field("organization", d.organization)
      .field("organizationAddress", d.organizationAddress)
      .field("organizationAddressDetail", d.organizationAddressDetail)
      .field("position", d.position)
      .field("seniority", d.seniority)
      .field("organizationPhone", d.organizationPhone)
      .field("monthlyIncome", d.monthlyIncome)
      .field("contact", d.contact)
      .field("contactRelationShip", d.contactRelationShip)
      .field("contactPhone", d.contactPhone)
      .field("emergentContact", d.emergentContact)
      .field("emergentContactRelationShip", d.emergentContactRelationShip)
      .field("emergentContactPhone", d.emergentContactPhone)
      .field("bankName", d.bankName)
      .field("bankCard", d.bankCard)
      .field("createDate", d.createDate)
      .endObject();
}

// The two names tell JsonBody which fields must be JSON numbers. They must match the fields that
// memberInputFrom reads with numberText.
memberInput memberInputFromJson(std::string_view bodyText) {
  return memberInputFrom(JsonBody(bodyText, {"balance", "withdrawal"}));
}

memberInput memberInputFromJson(const ordered_json* value) {
  return memberInputFrom(JsonBody::fromValue(value, {"balance", "withdrawal"}));
}

// A missing ID becomes an empty string, which updateMemberDetailSelective takes as "do nothing".
// createDate is read here, but that update has no column for it, so a date sent by a client is not
// stored.
MemberDetailRow memberDetailFromJson(const JsonBody& b) {
  MemberDetailRow d;
  d.id = b.str("id").value_or("");
  d.name = b.str("name");
  d.idcard = b.str("idcard");
  d.location = b.str("location");
  d.address = b.str("address");
  d.idcardFront = b.str("idcardFront");
  d.idcardBack = b.str("idcardBack");
  d.idcardHand = b.str("idcardHand");
  d.alipayAccount = b.str("alipayAccount");
  d.sesameCreditScore = b.str("sesameCreditScore");
  d.education = b.str("education");
  d.sesameCreditStatus = b.str("sesameCreditStatus");
  d.organization = b.str("organization");
  d.organizationAddress = b.str("organizationAddress");
  d.organizationAddressDetail = b.str("organizationAddressDetail");
  d.position = b.str("position");
  d.seniority = b.str("seniority");
  d.organizationPhone = b.str("organizationPhone");
  d.monthlyIncome = b.str("monthlyIncome");
  d.contact = b.str("contact");
  d.contactRelationShip = b.str("contactRelationShip");
  d.contactPhone = b.str("contactPhone");
  d.emergentContact = b.str("emergentContact");
  d.emergentContactRelationShip = b.str("emergentContactRelationShip");
  d.emergentContactPhone = b.str("emergentContactPhone");
  d.bankName = b.str("bankName");
  d.bankCard = b.str("bankCard");
  d.createDate = b.str("createDate");
  return d;
}

// An exception from one row leaves the loop at once, so a single unreadable row fails a whole
// listing instead of silently dropping out of it.
std::vector<MemberInfoRow> scanMembers(const Rows& rows) {
  std::vector<MemberInfoRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(memberFromRow(r));
  return out;
}

std::vector<MemberDetailRow> scanMemberDetail(const Rows& rows) {
  std::vector<MemberDetailRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(detailFromRow(r));
  return out;
}

std::optional<MemberInfoRow> memberFindByID(const std::string& id) {
  return firstRow<MemberInfoRow>(kSelectMemberById, id, memberFromRow);
}

// Runs on the caller's connection, so inside a transaction it sees that transaction's own
// uncommitted changes. The overload without a connection goes through db() and gives no such
// promise.
std::optional<MemberInfoRow> memberFindByID(Connection& conn, const std::string& id) {
  try {
    auto rows = conn.query(kSelectMemberById, {id});
    if (rows.empty()) return std::nullopt;
    return memberFromRow(rows.front());
  } catch (const DbError& e) {
    // A deadlock makes MySQL roll back the whole transaction. Hiding that as "no such member"
    // would let the caller carry on as if its earlier statements still stood, so this one error is
    // passed on.
    if (e.code() == kErDeadlock) throw;
    return std::nullopt;
  }
}

std::optional<MemberInfoRow> memberFindByEmail(const std::string& email) {
  return firstRow<MemberInfoRow>(kSelectMemberByEmail, email, memberFromRow);
}

std::optional<MemberDetailRow> memberDetailByID(const std::string& id) {
  return firstRow<MemberDetailRow>(kSelectDetailById, id, detailFromRow);
}

// Builds the SET list from the present fields only, so absent ones keep their stored value. It
// runs on the caller's connection and does not commit; the caller owns the transaction and any row
// lock. Secrets must already be hashed and amounts already checked, as handleUpdate does.
void updateMemberSelective(Connection& conn, const memberInput& in) {
  if (!in.id || in.id->empty()) return;
  SelectiveColumns cols;
  cols.add("PASSWORD", in.password)
      .add("NAME", in.name)
      .add("IDCARD", in.idcard)
      .add("LEVEL", in.level)
      .add("ID_INFO", in.idInfo)
      .add("BASIC_INFO", in.basicInfo)
      .add("BANK_INFO", in.bankInfo)
      .add("IDCARD_FRONT", in.idcardFront)
      .add("IDCARD_BACK", in.idcardBack)
      .add("IDCARD_HAND", in.idcardHand)
      .add("STATUS", in.status)
      .add("DELETED", in.deleted)
      .add("BALANCE", in.balance)
      .add("WITHDRAWAL", in.withdrawal)
      .add("CHANNEL_CODE", in.channelCode)
      .add("CHANNEL_NAME", in.channelName)
      .add("WITHDRAWAL_PWD", in.withdrawalPwd)
      .add("DEVICE_TYPE", in.deviceType)
      .add("LAST_LOGIN_IP", in.lastLoginIp)
      .add("LAST_LOGIN_COUNTRY", in.lastLoginCountry)
      .add("LAST_LOGIN_CITY", in.lastLoginCity)
      .add("EMAIL", in.email)
      .add("EMAIL_VERIFIED", in.emailVerified);
  // With no present field the SET list would be empty and the statement invalid, so nothing is
  // sent.
  if (cols.empty()) return;
  SqlParams params = cols.params();
  // The ID goes last because the placeholder in the WHERE clause comes after those of the SET
  // list. With only name and level present, the parameters are those two values and then the ID.
  params.emplace_back(*in.id);
  conn.exec(cols.updateSql(kMemberTable, kAssign, kWhereId), params);
}

// Unlike updateMemberSelective, this takes no connection and goes through db(), so it cannot join
// a caller's open transaction. It only updates: a member without a detail row gets none.
void updateMemberDetailSelective(const MemberDetailRow& in) {
  if (in.id.empty()) return;
  SelectiveColumns cols;
  // The column names must match the table letter for letter, including the double underscore in
  // SESAME__CREDIT_STATUS, which kMemberDetailColumns spells the same way.
  cols.add("NAME", in.name)
      .add("IDCARD", in.idcard)
      .add("LOCATION", in.location)
      .add("ADDRESS", in.address)
      .add("IDCARD_FRONT", in.idcardFront)
      .add("IDCARD_BACK", in.idcardBack)
      .add("IDCARD_HAND", in.idcardHand)
      .add("ALIPAY_ACCOUNT", in.alipayAccount)
      .add("SESAME_CREDIT_SCORE", in.sesameCreditScore)
      .add("EDUCATION", in.education)
      .add("SESAME__CREDIT_STATUS", in.sesameCreditStatus)
      .add("ORGANIZATION", in.organization)
      .add("ORGANIZATION_ADDRESS", in.organizationAddress)
      .add("ORGANIZATION_ADDRESS_DETAIL", in.organizationAddressDetail)
      .add("POSITION", in.position)
      .add("SENIORITY", in.seniority)
      .add("ORGANIZATION_PHONE", in.organizationPhone)
      .add("MONTHLY_INCOME", in.monthlyIncome)
      .add("CONTACT", in.contact)
      .add("CONTACT_RELATION_SHIP", in.contactRelationShip)
      .add("CONTACT_PHONE", in.contactPhone)
      .add("EMERGENT_CONTACT", in.emergentContact)
      .add("EMERGENT_CONTACT_RELATION_SHIP", in.emergentContactRelationShip)
      .add("EMERGENT_CONTACT_PHONE", in.emergentContactPhone)
      .add("BANK_NAME", in.bankName)
      .add("BANK_CARD", in.bankCard);
  if (cols.empty()) return;
  SqlParams params = cols.params();
  params.emplace_back(in.id);
  db().exec(cols.updateSql(kDetailTable, kAssign, kWhereId), params);
}

namespace members::admin {

// --- member administration ---------------------------------------------------------------------

constexpr std::string_view kCountMembers = "SELECT COUNT(*) FROM MEMBER_INFO";
const std::string kSelectMemberPage = "SELECT " + std::string(kMemberInfoColumns) + " FROM MEMBER_INFO";
// Both orderings take the page size first and the offset second; answerMemberPage appends its
// parameters in that order after those of the WHERE clause.
constexpr std::string_view kOrderByAddTime = " ORDER BY ADD_TIME desc LIMIT ? OFFSET ?";
constexpr std::string_view kOrderByLastLogin = " ORDER BY LAST_LOGIN_TIME desc LIMIT ? OFFSET ?";
constexpr std::string_view kSelectBlacklistStatus = "SELECT STATUS FROM IP_BLACKLIST WHERE IP = ? LIMIT 1";

// TO_DAYS reduces a time to its day number, so these statements count the database's current
// calendar day, not the last 24 hours. At 00:05, a row from 23:55 the evening before is no longer
// counted.
constexpr std::string_view kCountRegisteredToday =
    "SELECT COUNT(ADD_TIME) FROM MEMBER_INFO WHERE TO_DAYS(ADD_TIME) = TO_DAYS(NOW()) AND DELETED = 0";
constexpr std::string_view kCountRealnameToday =
    "SELECT COUNT(CREATE_DATE) FROM MEMBER_INFO_DETAIL WHERE TO_DAYS(CREATE_DATE) = TO_DAYS(NOW())";
constexpr std::string_view kCountAppliedToday =
    "SELECT COUNT(CREATE_DATE) FROM ORDER_INFO WHERE TO_DAYS(CREATE_DATE) = TO_DAYS(NOW()) AND DELETED = 0";

constexpr std::string_view kSelectNameIdcard = "SELECT NAME, IDCARD FROM MEMBER_INFO WHERE ID=?";
// Locked, so an adjustment and any other money move of the member apply one after the other.
constexpr std::string_view kSelectBalanceForUpdate = "SELECT BALANCE FROM MEMBER_INFO WHERE ID=? FOR UPDATE";
constexpr std::string_view kUpdateBalance = "UPDATE MEMBER_INFO SET BALANCE=?, UPDATE_TIME=NOW() WHERE ID=?";
constexpr std::string_view kSelectMemberId = "SELECT ID FROM MEMBER_INFO WHERE ID=?";
// Reads the ID only to take the row lock; the lock lasts until the transaction ends, so it has to
// run on the connection that holds the transaction.
constexpr std::string_view kLockMemberRow = "SELECT ID FROM MEMBER_INFO WHERE ID=? FOR UPDATE";
constexpr std::string_view kUpdateWithdrawalPwd =
    "UPDATE MEMBER_INFO SET WITHDRAWAL_PWD=?, UPDATE_TIME=NOW() WHERE ID=?";
constexpr std::string_view kIdRequired = "用户ID不能为空";
constexpr std::string_view kNoSuchMember = "用户不存在";

struct MemberPage {
  Page page;
  std::string phone;
  std::string name;
  std::optional<int64_t> idInfo;
};

// Reads the page numbers from the top level of the body and the filters from its "param" object.
// Missing texts become empty, which memberWhere takes as no filter.
MemberPage decodeMemberPage(const JsonBody& body) {
  MemberPage p;
  p.page = readPage(body, PageRule::Exact, 0);
  JsonBody param = body.object("param");
  p.phone = param.str("phone").value_or("");
  p.name = param.str("name").value_or("");
  auto stage = param.str("idInfo");
  // Only the texts "0" and "1" filter by stage. Anything else, absent included, leaves idInfo
  // unset and lists both kinds.
  if (stage == "0" || stage == "1") p.idInfo = *stage == "1" ? 1 : 0;
  return p;
}

// A WHERE clause and its bound values. Each placeholder in text needs its value at the same
// position in args, so the two must grow together.
struct Condition {
  std::string text;
  SqlParams args;
};

// Phone "138", name "Li" and idInfo 1 give "WHERE DELETED = 0 AND (ID like ? OR NAME like ?) AND
// ID_INFO = ?" with the values %138%, %Li% and 1. The phone is matched against ID because a
// member's ID is the phone number.
Condition memberWhere(const MemberPage& p, bool recent) {
  Condition c{" WHERE DELETED = 0", {}};
  if (recent) c.text += " AND LAST_LOGIN_TIME is not null";
  if (!p.phone.empty() || !p.name.empty()) {
    // AND binds tighter than OR in SQL. Without the brackets, a name match would bypass the
    // DELETED and login-time conditions.
    c.text += " AND (";
    // The filter texts go between the percent signs as typed, so % and _ inside them act as wildcards.
    if (!p.phone.empty()) {
      c.text += "ID like ?";
      c.args.emplace_back("%" + p.phone + "%");
    }
    if (!p.name.empty()) {
      if (!p.phone.empty()) c.text += " OR ";
      c.text += "NAME like ?";
      c.args.emplace_back("%" + p.name + "%");
    }
    c.text += ")";
  }
  if (p.idInfo) {
    c.text += " AND ID_INFO = ?";
    c.args.emplace_back(*p.idInfo);
  }
  return c;
}

// Serves both listings: recent selects the login-time condition, the ordering and the block
// status. The count and the page query share one condition, so the total matches the filter.
// Database errors outside the blacklist check are not caught here.
void answerMemberPage(Request& req, Response& res, bool recent) {
  MemberPage asked = decodeMemberPage(JsonBody(req.body));
  const Page& page = asked.page;
  Condition where = memberWhere(asked, recent);
  auto count = db().queryOne(std::string(kCountMembers) + where.text, where.args);
  if (!count) throw DbError("no count row");
  int64_t total = count->i64(0).value_or(0);

  // Without an offset there is no page to select, so the answer is a system error. The count has
  // already run by then, so a database failure there shows up first.
  if (!page.offset) return writeSysErr(res);
  SqlParams args = where.args;
  args.emplace_back(page.pageSize);
  args.emplace_back(*page.offset);
  std::string sql =
      kSelectMemberPage + where.text + std::string(recent ? kOrderByLastLogin : kOrderByAddTime);
  auto members = scanMembers(db().query(sql, args));

  if (recent) {
    // Runs one blacklist query for each listed member with a login address, so the cost grows with
    // the page size. Members without an address keep status 0.
    for (auto& m : members) {
      m.ipBlockStatus = 0;
      if (!m.lastLoginIp) continue;
      std::string ip(trimBlanks(*m.lastLoginIp));
      if (ip.empty()) continue;
      try {
        auto rule = db().queryOne(kSelectBlacklistStatus, {ip});
        // Only a rule whose status is 1 counts as blocking. A missing rule, a NULL status or
        // another value leaves 0.
        if (rule && rule->i64(0) == 1) m.ipBlockStatus = 1;
      } catch (const DbError&) {
        // An unreadable rule leaves the member shown as not blocked.
      }
    }
  }
  writePage(res,
            PageMeta{0, "success", total, pageCountOf(total, page.pageSize), page.pageNum, page.pageSize},
            itemsWrapper(encodeList(members)));
}

void handleList(Request& req, Response& res) {
  answerMemberPage(req, res, false);
}

void handleRecentLogin(Request& req, Response& res) {
  answerMemberPage(req, res, true);
}

void handleNumber(Request&, Response& res) {
  JsonWriter w;
  w.beginObject()
      .field("applyNumber", countOrZero(kCountAppliedToday))
      .field("realnameNumber", countOrZero(kCountRealnameToday))
      .field("registerNumber", countOrZero(kCountRegisteredToday))
      .field("withdrawNumber", 0)
      .endObject();
  writeData(res, 0, "SUCCESS", w.str());
}

// True for an absent text and for one made only of blanks, so handleDetailInfo replaces both with
// the member's own value.
bool blank(const std::optional<std::string>& s) {
  return !s || trimBlanks(*s).empty();
}

// Prefers the detail row and fills a blank name or identity number from MEMBER_INFO. A member
// without a detail row gets a record holding just the ID and those two values; an ID known to
// neither table is answered with null data and still code 0.
void handleDetailInfo(Request& req, Response& res) {
  std::string id = JsonBody(req.body).str("id").value_or("");
  auto details = scanMemberDetail(db().query(kSelectDetailById, {id}));
  std::optional<MemberDetailRow> d;
  if (!details.empty()) d = std::move(details.front());

  if (auto member = db().queryOne(kSelectNameIdcard, {id})) {
    if (!d) {
      d.emplace();
      d->id = id;
    }
    if (blank(d->name)) d->name = member->str(0);
    if (blank(d->idcard)) d->idcard = member->str(1);
  }
  writeData(res, 0, "SUCCESS", d ? encodeRecord(*d) : "null");
}

// Shared by the two detail endpoints, which differ only in the failure message and accept the same
// fields. A body without an ID or without a present field writes nothing and still answers
// SUCCESS.
void updateDetailOr(Request& req, Response& res, std::string_view failure) {
  try {
    updateMemberDetailSelective(memberDetailFromJson(JsonBody(req.body)));
  } catch (const DbError&) {
    return writeResult(res, 7000, failure);
  }
  writeResult(res, 0, "SUCCESS");
}

void handleDetailUpdate(Request& req, Response& res) {
  updateDetailOr(req, res, "更新资料失败");
}

void handleBankUpdate(Request& req, Response& res) {
  updateDetailOr(req, res, "更新银行卡失败");
}

// Adds a signed amount to the balance by reading, computing and writing under one row lock. The
// sum uses exact fractions, so 0.10 plus 0.20 is exactly 0.30. A balance of 30.00 adjusted by -50
// becomes 0.00, not -20.00.
void handleAdjustBalance(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string id = body.str("id").value_or("");
  if (id.empty()) return writeResult(res, 7000, kIdRequired);
  // A number is read from the digits sent, not through a double; a string as its text.
  mpq_class amount = parseDec(body.numberText("amount").value_or(anyToStr(body.find("amount"))));

  auto lease = db().acquire();
  Transaction tx(lease);
  // The locking read must use the connection that holds the transaction. Through db() the lock
  // would not cover the update below, and two adjustments could start from the same balance and
  // lose one.
  auto rows = lease->query(kSelectBalanceForUpdate, {id});
  if (rows.empty()) return writeResult(res, 7000, kNoSuchMember);
  mpq_class balance = parseDec(rows.front().text(0));
  mpq_class next = balance + amount;
  // An adjustment never leaves a negative balance, nor one the column cannot hold.
  if (next < 0) next = 0;
  // Checked before the update, so a refused amount leaves the stored balance as it was.
  if (!fitsMoneyColumn(next)) return writeResult(res, 7000, "调整余额失败");
  try {
    lease->exec(kUpdateBalance, {fmtDec(next, 2), id});
    // The commit belongs inside the try: if it fails, the new balance is not confirmed and the
    // answer must not be SUCCESS.
    tx.commit();
  } catch (const DbError&) {
    return writeResult(res, 7000, "调整余额失败");
  }
  writeResult(res, 0, "SUCCESS");
}

// Always hashes the PIN it is given, and refuses an empty one, whereas handleUpdate accepts an
// empty PIN as a way to clear it.
void handleUpdateWithdrawalPwd(Request& req, Response& res) {
  JsonBody body(req.body);
  std::string id = body.str("id").value_or("");
  std::string pin = body.str("withdrawalPwd").value_or("");
  if (id.empty()) return writeResult(res, 7000, kIdRequired);
  if (pin.empty()) return writeResult(res, 7000, "提现密码不能为空");
  // The update reports no error when it matches no row, so an unknown ID has to be caught
  // beforehand.
  if (!db().queryOne(kSelectMemberId, {id})) return writeResult(res, 7000, kNoSuchMember);
  auto hash = bcryptHash(pin);
  if (!hash) return writeResult(res, 7000, "修改失败");
  try {
    db().exec(kUpdateWithdrawalPwd, {*hash, id});
  } catch (const DbError&) {
    return writeResult(res, 7000, "修改失败");
  }
  writeResult(res, 0, "SUCCESS");
}

// Turns the amounts sent into the exact two-decimal texts the columns store. False when one is beyond
// what a column can hold: refused rather than cut by the server or rounded through a double.
bool exactAmounts(memberInput& in) {
  for (auto* amount : {&in.balance, &in.withdrawal}) {
    if (!*amount) continue;
    *amount = moneyColumnText(**amount);
    // An amount that does not fit is now absent. The caller must stop on false, because going on
    // would skip that column without a word.
    if (!*amount) return false;
  }
  return true;
}

// A value already in bcrypt form is kept as given; anything else is hashed. None when hashing fails.
std::optional<std::string> storedSecret(const std::string& value) {
  if (isBcryptHash(value)) return value;
  return bcryptHash(value);
}

// Hashes the secrets and checks the amounts before it borrows a connection, so the deliberately
// slow bcrypt work does not hold the member's row lock. Any refusal up to that point leaves the
// database untouched.
void handleUpdate(Request& req, Response& res) {
  memberInput in = memberInputFromJson(req.body);
  // An empty password means "not changed". Dropping it here keeps the stored hash and also skips
  // the ending of sessions below.
  if (in.password && in.password->empty()) in.password.reset();
  if (in.password) {
    auto stored = storedSecret(*in.password);
    if (!stored) return writeResult(res, 7000, "更新失败");
    in.password = stored;
  }
  // An empty PIN is stored as empty: the member then has none.
  if (in.withdrawalPwd && !in.withdrawalPwd->empty()) {
    auto stored = storedSecret(*in.withdrawalPwd);
    if (!stored) return writeResult(res, 7000, "更新失败");
    in.withdrawalPwd = stored;
  }
  if (!exactAmounts(in)) return writeResult(res, 7000, "更新失败");
  try {
    // The balance and the withdrawn amount are money: written under the member-row lock that every
    // other money move of the member takes, in the same order (member row first).
    auto lease = db().acquire();
    Transaction tx(lease);
    // Without an ID the update does nothing, so there is no row to lock.
    if (in.id && !in.id->empty()) lease->query(kLockMemberRow, {*in.id});
    updateMemberSelective(*lease, in);
    tx.commit();
  } catch (const DbError&) {
    return writeResult(res, 7000, "更新失败");
  }
  // A password set by the back office ends the member's sessions. They are listed under the member's
  // own ID, which the update found without regard to letter case.
  if (in.password && in.id && !in.id->empty()) {
    auto member = memberFindByID(*in.id);
    // When the look-up finds nothing, the ID as sent is used. If ending the sessions fails, the
    // answer is a system error although the new password is already stored.
    if (!endAccountSessions(SessionKind::Member, member ? member->id : *in.id, "")) return writeSysErr(res);
  }
  writeResult(res, 0, "SUCCESS");
}

// Creates the MEMBER_INFO row only; no detail row is added, a case handleDetailInfo covers. Two
// requests for the same new number can both pass the first check; the primary key then refuses the
// second, which gets the general failure message instead of "already registered".
void handleAdd(Request& req, Response& res) {
  memberInput in = memberInputFromJson(req.body);
  if (!in.id || in.id->empty()) return writeResult(res, 7000, "手机号码不能为空");
  try {
    if (db().queryOne(kSelectMemberId, {*in.id})) return writeResult(res, 7000, "手机号码已注册");
  } catch (const DbError&) {
    // Counted as not registered; the primary key still refuses a duplicate below.
  }
  if (!exactAmounts(in)) return writeResult(res, 7000, "添加失败");
  // Each secret that is present and not empty is hashed whatever its form; an empty one is stored
  // as empty. The loop writes back into the input, so the insert below binds the hashes.
  for (auto* secret : {&in.password, &in.withdrawalPwd}) {
    if (*secret && !(*secret)->empty()) {
      auto hash = bcryptHash(**secret);
      if (!hash) return writeResult(res, 7000, "添加失败");
      *secret = hash;
    }
  }
  SelectiveColumns cols;
  // The identity pictures, the deleted flag, the device type and the last-login fields are not
  // part of the insert; values sent for them are ignored and those columns take the table's
  // defaults.
  cols.addValue("ID", *in.id)
      .add("PASSWORD", in.password)
      .add("NAME", in.name)
      .add("IDCARD", in.idcard)
      .add("LEVEL", in.level)
      .add("ID_INFO", in.idInfo)
      .add("BASIC_INFO", in.basicInfo)
      .add("BANK_INFO", in.bankInfo)
      .add("STATUS", in.status)
      .add("BALANCE", in.balance)
      .add("WITHDRAWAL", in.withdrawal)
      .add("CHANNEL_CODE", in.channelCode)
      .add("CHANNEL_NAME", in.channelName)
      .add("WITHDRAWAL_PWD", in.withdrawalPwd)
      .add("EMAIL", in.email)
      .add("EMAIL_VERIFIED", in.emailVerified);
  try {
    db().exec(cols.insertSql(kMemberTable), cols.params());
  } catch (const DbError&) {
    return writeResult(res, 7000, "添加失败");
  }
  writeResult(res, 0, "SUCCESS");
}

}  // namespace members::admin

}  // namespace vemo
