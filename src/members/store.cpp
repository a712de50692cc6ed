#include "members/store.hpp"

#include "frame/db.hpp"

namespace vemo {

namespace {

constexpr std::string_view kUpdateMoney = "UPDATE MEMBER_INFO SET BALANCE=?, WITHDRAWAL=? WHERE ID=?";
constexpr std::string_view kUpdateWithdrawal =
    "UPDATE MEMBER_INFO SET WITHDRAWAL=?, UPDATE_TIME=NOW() WHERE ID=?";
constexpr std::string_view kMoveBalance = "UPDATE MEMBER_INFO SET WITHDRAWAL=?, BALANCE=0 WHERE ID=?";
constexpr std::string_view kStoreFirstPin =
    "UPDATE MEMBER_INFO SET WITHDRAWAL_PWD=? WHERE ID=? AND WITHDRAWAL_PWD <=> ?";
constexpr std::string_view kUpdateDetailBankCard = "UPDATE MEMBER_INFO_DETAIL SET BANK_CARD=? WHERE ID=?";
constexpr std::string_view kBindEmail =
    "UPDATE MEMBER_INFO SET EMAIL=?, EMAIL_VERIFIED=1, UPDATE_TIME=? WHERE ID=?";
constexpr std::string_view kUnbindEmail =
    "UPDATE MEMBER_INFO SET EMAIL='', EMAIL_VERIFIED=0, UPDATE_TIME=? WHERE ID=?";
constexpr std::string_view kSetPassword = "UPDATE MEMBER_INFO SET PASSWORD=?, UPDATE_TIME=? WHERE ID=?";
constexpr std::string_view kUpdateIdentity =
    "UPDATE MEMBER_INFO SET NAME = ?, IDCARD = ?, IDCARD_BACK = ?, IDCARD_FRONT = ?, IDCARD_HAND = ?, "
    "ID_INFO = ?, UPDATE_TIME = ? WHERE ID = ?";
constexpr std::string_view kSetBasicInfo = "UPDATE MEMBER_INFO SET BASIC_INFO = 1 WHERE ID = ?";
constexpr std::string_view kSetBankInfo = "UPDATE MEMBER_INFO SET BANK_INFO = 1 WHERE ID = ?";

}  // namespace

void memberSetMoney(Connection& conn, const std::string& id, const std::string& balance,
                    const std::string& withdrawal) {
  conn.exec(kUpdateMoney, {balance, withdrawal, id});
}

void memberSetWithdrawal(Connection& conn, const std::string& id, const std::string& withdrawal) {
  conn.exec(kUpdateWithdrawal, {withdrawal, id});
}

void memberMoveBalance(Connection& conn, const std::string& id, const std::string& withdrawal) {
  conn.exec(kMoveBalance, {withdrawal, id});
}

bool memberStoreFirstPin(const std::string& id, const std::string& hash,
                         const std::optional<std::string>& readPin) {
  return db().exec(kStoreFirstPin, {hash, id, sqlParam(readPin)}) > 0;
}

void memberSetDetailBankCard(Connection& conn, const std::string& id, const std::string& card) {
  conn.exec(kUpdateDetailBankCard, {card, id});
}

void memberBindEmail(const std::string& id, const std::string& address, const std::string& now) {
  db().exec(kBindEmail, {address, now, id});
}

void memberUnbindEmail(const std::string& id, const std::string& now) {
  db().exec(kUnbindEmail, {now, id});
}

void memberSetPassword(const std::string& id, const std::string& hash, const std::string& now) {
  db().exec(kSetPassword, {hash, now, id});
}

void memberSetIdentity(const std::string& id, const MemberIdentity& identity, const std::string& now) {
  db().exec(kUpdateIdentity,
            {sqlParam(identity.name), sqlParam(identity.idcard), sqlParam(identity.idcardBack),
             sqlParam(identity.idcardFront), sqlParam(identity.idcardHand), int64_t{1}, now, id});
}

void memberSetBasicInfoDone(const std::string& id) {
  db().exec(kSetBasicInfo, {id});
}

void memberSetBankInfoDone(const std::string& id) {
  db().exec(kSetBankInfo, {id});
}

}  // namespace vemo
