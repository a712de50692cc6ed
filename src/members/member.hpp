#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/router.hpp"
#include "platform/json.hpp"
#include "platform/money.hpp"
#include "platform/sql.hpp"

namespace vemo {

// The 27 MEMBER_INFO columns in the order `scanMembers` reads them.
inline constexpr std::string_view kMemberInfoColumns =
    "ID, PASSWORD, NAME, IDCARD, LEVEL, ID_INFO, BASIC_INFO, BANK_INFO, IDCARD_FRONT, IDCARD_BACK, "
    "IDCARD_HAND, ADD_TIME, UPDATE_TIME, STATUS, DELETED, BALANCE, WITHDRAWAL, CHANNEL_CODE, CHANNEL_NAME, "
    "WITHDRAWAL_PWD, DEVICE_TYPE, LAST_LOGIN_IP, LAST_LOGIN_COUNTRY, LAST_LOGIN_CITY, "
    "LAST_LOGIN_TIME, EMAIL, EMAIL_VERIFIED";

// The 28 MEMBER_INFO_DETAIL columns in the order `scanMemberDetail` reads them.
inline constexpr std::string_view kMemberDetailColumns =
    "ID, NAME, IDCARD, LOCATION, ADDRESS, IDCARD_FRONT, IDCARD_BACK, IDCARD_HAND, ALIPAY_ACCOUNT, "
    "SESAME_CREDIT_SCORE, EDUCATION, SESAME__CREDIT_STATUS, ORGANIZATION, ORGANIZATION_ADDRESS, "
    "ORGANIZATION_ADDRESS_DETAIL, POSITION, SENIORITY, ORGANIZATION_PHONE, MONTHLY_INCOME, CONTACT, "
    "CONTACT_RELATION_SHIP, CONTACT_PHONE, EMERGENT_CONTACT, EMERGENT_CONTACT_RELATION_SHIP, "
    "EMERGENT_CONTACT_PHONE, BANK_NAME, BANK_CARD, CREATE_DATE";

// One MEMBER_INFO row. It keeps the stored password and PIN hashes for verification; the JSON writer
// never lets them out.
struct MemberInfoRow {
  std::string id;
  std::optional<std::string> password;
  std::optional<std::string> name;
  std::optional<std::string> idcard;
  std::optional<int64_t> level;
  std::optional<int64_t> idInfo;
  std::optional<int64_t> basicInfo;
  std::optional<int64_t> bankInfo;
  std::optional<std::string> idcardFront;
  std::optional<std::string> idcardBack;
  std::optional<std::string> idcardHand;
  std::optional<std::string> addTime;
  std::optional<std::string> updateTime;
  std::optional<int64_t> status;
  std::optional<int64_t> deleted;
  std::optional<Dec2> balance;
  std::optional<Dec2> withdrawal;
  std::optional<std::string> channelCode;
  std::optional<std::string> channelName;
  std::optional<std::string> withdrawalPwd;
  std::optional<std::string> deviceType;
  std::optional<std::string> lastLoginIp;
  std::optional<std::string> lastLoginCountry;
  std::optional<std::string> lastLoginCity;
  std::optional<std::string> lastLoginTime;
  std::optional<std::string> email;
  std::optional<int64_t> emailVerified;
  std::optional<int64_t> ipBlockStatus;  // no column; filled only by the recent-login listing
};

// One MEMBER_INFO_DETAIL row; also the body of the profile and detail endpoints.
struct MemberDetailRow {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> idcard;
  std::optional<std::string> location;
  std::optional<std::string> address;
  std::optional<std::string> idcardFront;
  std::optional<std::string> idcardBack;
  std::optional<std::string> idcardHand;
  std::optional<std::string> alipayAccount;
  std::optional<std::string> sesameCreditScore;
  std::optional<std::string> education;
  std::optional<std::string> sesameCreditStatus;
  std::optional<std::string> organization;
  std::optional<std::string> organizationAddress;
  std::optional<std::string> organizationAddressDetail;
  std::optional<std::string> position;
  std::optional<std::string> seniority;
  std::optional<std::string> organizationPhone;
  std::optional<std::string> monthlyIncome;
  std::optional<std::string> contact;
  std::optional<std::string> contactRelationShip;
  std::optional<std::string> contactPhone;
  std::optional<std::string> emergentContact;
  std::optional<std::string> emergentContactRelationShip;
  std::optional<std::string> emergentContactPhone;
  std::optional<std::string> bankName;
  std::optional<std::string> bankCard;
  std::optional<std::string> createDate;
};

// The administrator's input for adding and updating a member; the argument of `updateMemberSelective`.
struct memberInput {
  std::optional<std::string> id;
  std::optional<std::string> password;
  std::optional<std::string> name;
  std::optional<std::string> idcard;
  std::optional<int64_t> level;
  std::optional<int64_t> idInfo;
  std::optional<int64_t> basicInfo;
  std::optional<int64_t> bankInfo;
  std::optional<std::string> idcardFront;
  std::optional<std::string> idcardBack;
  std::optional<std::string> idcardHand;
  std::optional<int64_t> status;
  std::optional<int64_t> deleted;
  std::optional<Dec2> balance;
  std::optional<Dec2> withdrawal;
  std::optional<std::string> channelCode;
  std::optional<std::string> channelName;
  std::optional<std::string> withdrawalPwd;
  std::optional<std::string> deviceType;
  std::optional<std::string> lastLoginIp;
  std::optional<std::string> lastLoginCountry;
  std::optional<std::string> lastLoginCity;
  std::optional<std::string> email;
  std::optional<int64_t> emailVerified;
};

// `password` and `withdrawalPwd` are always written as null: no answer carries a password or a PIN.
void writeJson(JsonWriter& w, const MemberInfoRow& m);
void writeJson(JsonWriter& w, const MemberDetailRow& d);

// Lenient readers. `memberInputFromJson` decodes the text itself because a `balance` or `withdrawal`
// that is not a JSON number must cut the decoding there; pass the nested value for a sub-object.
memberInput memberInputFromJson(std::string_view bodyText);
memberInput memberInputFromJson(const ordered_json* value);
MemberDetailRow memberDetailFromJson(const JsonBody& body);

// Row readers over the rows of a select of kMemberInfoColumns / kMemberDetailColumns. A row that does
// not convert (a NULL ID, a non-numeric integer) throws DbError and no list is returned.
std::vector<MemberInfoRow> scanMembers(const Rows& rows);
std::vector<MemberDetailRow> scanMemberDetail(const Rows& rows);

// Look-ups: the first row, or none when there is none, the query fails or the row does not convert.
std::optional<MemberInfoRow> memberFindByID(const std::string& id);
// Not-deleted members only; the address is compared as given.
std::optional<MemberInfoRow> memberFindByEmail(const std::string& email);
std::optional<MemberDetailRow> memberDetailByID(const std::string& id);

// Selective updates of the present fields, values bound exactly as given (no trimming, no hashing).
// Nothing runs without an ID or without a present field. A failed statement throws DbError; a statement
// that matches no row is a success.
void updateMemberSelective(const memberInput& in);
void updateMemberDetailSelective(const MemberDetailRow& in);

}  // namespace vemo
