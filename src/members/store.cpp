/*
 * Runs fixed SQL statements that change or delete member rows, and turns a member's stored photo
 * paths into file paths on disk. Functions that take a Connection run on the caller's connection,
 * so they commit or roll back with the transaction open there. The others go through db() and are
 * no part of a caller's open transaction. Parameters are bound by position, so each braced list
 * must follow the question marks of its statement.
 */
#include "members/store.hpp"

#include "frame/config.hpp"
#include "frame/db.hpp"

namespace vemo {

namespace {

// Both amounts are overwritten, not adjusted, so the caller must compute them from values read
// under the row lock.
constexpr std::string_view kUpdateMoney = "UPDATE MEMBER_INFO SET BALANCE=?, WITHDRAWAL=? WHERE ID=?";
constexpr std::string_view kUpdateWithdrawal =
    "UPDATE MEMBER_INFO SET WITHDRAWAL=?, UPDATE_TIME=NOW() WHERE ID=?";
// Nothing is added up here: the passed text replaces WITHDRAWAL outright, and BALANCE drops to 0
// in the same statement, so the money is never stored in both columns.
constexpr std::string_view kMoveBalance = "UPDATE MEMBER_INFO SET WITHDRAWAL=?, BALANCE=0 WHERE ID=?";
// The null-safe <=> makes NULL match NULL. With a plain = a member without a PIN would match no
// row, and the first PIN could not be stored.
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

constexpr std::string_view kDeleteDetail = "DELETE FROM MEMBER_INFO_DETAIL WHERE ID=?";
constexpr std::string_view kDeleteMember = "DELETE FROM MEMBER_INFO WHERE ID=?";
constexpr std::string_view kDeleteDetailsIn = "DELETE FROM MEMBER_INFO_DETAIL WHERE ID IN (";
constexpr std::string_view kDeleteMembersIn = "DELETE FROM MEMBER_INFO WHERE ID IN (";
// Without ORDER BY the database picks which rows go, so a call cannot target particular members.
constexpr std::string_view kDeleteSomeDetails = "DELETE FROM MEMBER_INFO_DETAIL LIMIT ?";
constexpr std::string_view kDeleteSomeMembers = "DELETE FROM MEMBER_INFO LIMIT ?";
constexpr std::string_view kDeleteSomeIpRecords = "DELETE FROM IP_REGISTER_RECORD LIMIT ?";
constexpr std::string_view kSelectPhotos =
    "SELECT IDCARD_FRONT, IDCARD_BACK, IDCARD_HAND FROM MEMBER_INFO_DETAIL WHERE ID=?";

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
  // When two requests both read NULL, the first changes one row and gets true; the second finds a
  // hash where it expects NULL, changes none and gets false.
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
  // The back photo comes before the front one, as in the statement; swapped texts would be stored
  // without an error. The constant 1 fills ID_INFO.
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

void memberDetailDelete(const std::string& id) {
  db().exec(kDeleteDetail, {id});
}

void memberDelete(const std::string& id) {
  db().exec(kDeleteMember, {id});
}

void memberDetailsDeleteIn(Connection& conn, const std::vector<std::string>& ids) {
  conn.exec(withInList(kDeleteDetailsIn, ids.size()), textParams(ids));
}

void membersDeleteIn(Connection& conn, const std::vector<std::string>& ids) {
  conn.exec(withInList(kDeleteMembersIn, ids.size()), textParams(ids));
}

uint64_t memberDetailsDeleteSome(int64_t limit) {
  return db().exec(kDeleteSomeDetails, {limit});
}

uint64_t membersDeleteSome(int64_t limit) {
  return db().exec(kDeleteSomeMembers, {limit});
}

uint64_t ipRecordsDeleteSome(int64_t limit) {
  return db().exec(kDeleteSomeIpRecords, {limit});
}

// The photo values are the public paths the upload answers ("/files/<day>/<name>"). Only a path that
// stays strictly below the upload folder after resolving "." and ".." is taken.
std::vector<std::filesystem::path> memberPhotoFiles(const std::string& id) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::string folder = fileFolder();
  Rows rows;
  try {
    // The paths are read from the detail row, so this must run before that row is deleted;
    // afterwards the list is empty.
    rows = db().query(kSelectPhotos, {id});
  } catch (const DbError&) {
    return files;
  }
  if (rows.empty()) return files;
  fs::path base = fs::path(folder).lexically_normal();
  if (!base.has_filename()) base = base.parent_path();  // "/srv/files/" names the same folder
  for (size_t i = 0; i < 3; ++i) {
    auto value = rows.front().str(i);
    if (!value || value->empty()) continue;
    std::string_view rest = *value;
    // With the folder /srv/files, "/files/d1/a.jpg" becomes "d1/a.jpg" and then
    // /srv/files/d1/a.jpg. A value with neither prefix is taken as relative to the folder.
    if (rest.starts_with("/files/")) {
      rest.remove_prefix(7);
    } else if (rest.starts_with("files/")) {
      rest.remove_prefix(6);
    }
    // Joined as text: a rest that starts with "/" must not replace the folder as an absolute path would.
    fs::path target = fs::path(folder + "/" + std::string(rest)).lexically_normal();
    // Compared element by element on the path text, without reading the disk: "/files/../x" gives
    // "../x" and is skipped, and a value naming the folder itself gives "." and is skipped too. A
    // returned file need not exist.
    fs::path inside = target.lexically_relative(base);
    if (inside.empty() || inside == "." || *inside.begin() == "..") continue;
    files.push_back(std::move(target));
  }
  return files;
}

}  // namespace vemo
