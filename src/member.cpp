/*
 * Moves member data between the tables MEMBER_INFO and MEMBER_INFO_DETAIL, typed rows and JSON.
 * Reading goes from a fixed SELECT through a converter that picks columns by position, either for
 * one row by id or email or for a whole result set, and writeJson turns the rows into answers.
 * Writing goes from JSON into an input struct and then into an UPDATE built from the fields that
 * are present. A new column therefore has to be added to the SELECTs, the converter, the column
 * count, the JSON functions and the update together.
 */
#include "member.hpp"

#include "db.hpp"

namespace vemo {

namespace {

// The column order is a contract with memberFromRow, which reads by index. There is no filter on
// DELETED, so a member marked as deleted is still found by id.
constexpr std::string_view kSelectMemberById =
    "SELECT ID, PASSWORD, NAME, IDCARD, LEVEL, ID_INFO, BASIC_INFO, BANK_INFO, IDCARD_FRONT, IDCARD_BACK, "
    "IDCARD_HAND, ADD_TIME, UPDATE_TIME, STATUS, DELETED, BALANCE, WITHDRAWAL, CHANNEL_CODE, CHANNEL_NAME, "
    "WITHDRAWAL_PWD, DEVICE_TYPE, LAST_LOGIN_IP, LAST_LOGIN_COUNTRY, LAST_LOGIN_CITY, "
    "LAST_LOGIN_TIME, EMAIL, EMAIL_VERIFIED FROM MEMBER_INFO WHERE ID = ?";
// Has the same column list as the query by id, since both feed memberFromRow. Members marked as
// deleted are left out here, and LIMIT 1 keeps the answer to a single row.
constexpr std::string_view kSelectMemberByEmail =
    "SELECT ID, PASSWORD, NAME, IDCARD, LEVEL, ID_INFO, BASIC_INFO, BANK_INFO, IDCARD_FRONT, IDCARD_BACK, "
    "IDCARD_HAND, ADD_TIME, UPDATE_TIME, STATUS, DELETED, BALANCE, WITHDRAWAL, CHANNEL_CODE, CHANNEL_NAME, "
    "WITHDRAWAL_PWD, DEVICE_TYPE, LAST_LOGIN_IP, LAST_LOGIN_COUNTRY, LAST_LOGIN_CITY, "
    "LAST_LOGIN_TIME, EMAIL, EMAIL_VERIFIED FROM MEMBER_INFO WHERE EMAIL = ? AND DELETED = 0 LIMIT 1";
// Column order is what detailFromRow relies on. SESAME__CREDIT_STATUS is spelled with two
// underscores here and in updateMemberDetailSelective, and the two have to stay the same.
constexpr std::string_view kSelectDetailById =
    "SELECT ID, NAME, IDCARD, LOCATION, ADDRESS, IDCARD_FRONT, IDCARD_BACK, IDCARD_HAND, ALIPAY_ACCOUNT, "
    "SESAME_CREDIT_SCORE, EDUCATION, SESAME__CREDIT_STATUS, ORGANIZATION, ORGANIZATION_ADDRESS, "
    "ORGANIZATION_ADDRESS_DETAIL, POSITION, SENIORITY, ORGANIZATION_PHONE, MONTHLY_INCOME, CONTACT, "
    "CONTACT_RELATION_SHIP, CONTACT_PHONE, EMERGENT_CONTACT, EMERGENT_CONTACT_RELATION_SHIP, "
    "EMERGENT_CONTACT_PHONE, BANK_NAME, BANK_CARD, CREATE_DATE FROM MEMBER_INFO_DETAIL WHERE ID = ?";

constexpr std::string_view kMemberTable = "MEMBER_INFO";
constexpr std::string_view kDetailTable = "MEMBER_INFO_DETAIL";
constexpr std::string_view kAssign = "=?";
// The leading space keeps WHERE apart from the last assignment when the statement is put together.
constexpr std::string_view kWhereId = " WHERE ID=?";

// One more than the highest index memberFromRow reads: indexes 0 to 26 make 27 columns. The detail
// count follows the same rule, with 0 to 27 making 28.
constexpr size_t kMemberColumnCount = 27;
constexpr size_t kDetailColumnCount = 28;

MemberInfoRow memberFromRow(const Row& r) {
  // Checked before any field is read, because a column list of another length would shift the
  // positions and put values into the wrong fields. Two swapped columns keep the count and are not
  // noticed here.
  r.expectColumns(kMemberColumnCount);
  MemberInfoRow m;
  // The id is the one column read with required; the others go through the plain accessors into
  // fields that are optional.
  m.id = r.required(0);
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

// Positional like memberFromRow, but apart from the id and createDate each column is read as text,
// monthlyIncome and sesameCreditScore included.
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
  // Query and conversion both run inside the try, so a DbError from either one ends as "none".
  // Other exception types pass through to the caller.
  try {
    auto row = db().queryOne(sql, {arg});
    // No matching row and a database failure give the same answer, so a caller cannot tell them
    // apart from the result.
    if (!row) return std::nullopt;
    return convert(*row);
  } catch (const DbError&) {
    return std::nullopt;
  }
}

// Copies the fields a request may set. The id stays optional, and updateMemberSelective does
// nothing without one. addTime, updateTime and lastLoginTime are not taken from the body, so a
// client that sends them changes nothing.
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
  m.balance = b.dec2("balance");
  m.withdrawal = b.dec2("withdrawal");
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

// Both password fields are written as null whatever the row holds, so the keys stay in the answer
// while the stored values do not leave through it. memberFromRow does not fill ipBlockStatus, so a
// caller that wants it in the answer has to set it after loading the row.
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

// Writes each field as the row holds it; none is replaced by null as the passwords are in the
// member overload.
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

// The two names in the list are the fields memberInputFrom reads with dec2. A further decimal
// field belongs in this list and in that of the overload below, so that both treat the same JSON
// alike.
memberInput memberInputFromJson(std::string_view bodyText) {
  return memberInputFrom(JsonBody(bodyText, {"balance", "withdrawal"}));
}

// For a member that is already a parsed JSON value, such as one nested in a larger body, where the
// other overload starts from text.
memberInput memberInputFromJson(const ordered_json* value) {
  return memberInputFrom(JsonBody::fromValue(value, {"balance", "withdrawal"}));
}

// Uses the row type as its input type too. A missing id becomes the empty string, which
// updateMemberDetailSelective takes as "nothing to update". createDate is read here, but that
// update does not write it.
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

// Keeps the order of the result set and gives an empty vector for no rows. Nothing is caught here,
// so an exception while converting one row ends the whole scan, unlike in the single look-ups.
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

// Also returns members marked as deleted, so a caller that wants active ones has to look at the
// deleted field itself.
std::optional<MemberInfoRow> memberFindByID(const std::string& id) {
  return firstRow<MemberInfoRow>(kSelectMemberById, id, memberFromRow);
}

// Skips members marked as deleted, so an address that only a deleted member holds gives "none".
std::optional<MemberInfoRow> memberFindByEmail(const std::string& email) {
  return firstRow<MemberInfoRow>(kSelectMemberByEmail, email, memberFromRow);
}

std::optional<MemberDetailRow> memberDetailByID(const std::string& id) {
  return firstRow<MemberDetailRow>(kSelectDetailById, id, detailFromRow);
}

// Writes just the fields that are present and leaves the other columns as they are. PASSWORD and
// WITHDRAWAL_PWD are stored as passed in, so any hashing has to happen before this call. Database
// errors reach the caller, unlike in the look-ups.
void updateMemberSelective(const memberInput& in) {
  // Without an id there is no row to aim at, so the call returns quietly and the caller gets no
  // sign that nothing was written.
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
  // An UPDATE with an empty SET list is not valid SQL, so an input that carries only the id ends
  // here.
  if (cols.empty()) return;
  SqlParams params = cols.params();
  // The id has to come after the column values, because its placeholder is the last one in the
  // statement. For id "7" with name "A" and level 2 the values are "A", 2, "7", matching NAME,
  // LEVEL and the WHERE clause.
  params.emplace_back(*in.id);
  db().exec(cols.updateSql(kMemberTable, kAssign, kWhereId), params);
}

// Works like updateMemberSelective on the detail table. It only updates, so a member without a
// detail row does not get one from this call, and CREATE_DATE is not among the columns it can
// change.
void updateMemberDetailSelective(const MemberDetailRow& in) {
  if (in.id.empty()) return;
  SelectiveColumns cols;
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
  // Added last for the same reason as in updateMemberSelective: the values of the SET list are
  // bound before the id of the WHERE clause.
  params.emplace_back(in.id);
  db().exec(cols.updateSql(kDetailTable, kAssign, kWhereId), params);
}

void registerMemberRoutes(Mux&) {}

}  // namespace vemo
