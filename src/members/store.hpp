#pragma once

// Writes of the member tables (MEMBER_INFO, MEMBER_INFO_DETAIL, IP_REGISTER_RECORD) that other areas ask
// for. The members area is the only writer of these tables; orders, the profile and the removal routes
// call these functions. Amounts are decimal texts, already rounded by the caller. Each throws DbError on
// failure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql.hpp"

namespace vemo {

// Money: inside the caller's transaction, which holds the member row's lock.
void memberSetMoney(Connection& conn, const std::string& id, const std::string& balance,
                    const std::string& withdrawal);
void memberSetWithdrawal(Connection& conn, const std::string& id, const std::string& withdrawal);
// The whole balance moved to the withdrawn amount, which becomes `withdrawal`.
void memberMoveBalance(Connection& conn, const std::string& id, const std::string& withdrawal);

// Stores the withdrawal PIN hash only over the PIN that was read (`readPin`, NULL included), so a PIN set
// meanwhile is never replaced; true when it was stored.
bool memberStoreFirstPin(const std::string& id, const std::string& hash,
                         const std::optional<std::string>& readPin);

void memberSetDetailBankCard(Connection& conn, const std::string& id, const std::string& card);

void memberBindEmail(const std::string& id, const std::string& address, const std::string& now);
void memberUnbindEmail(const std::string& id, const std::string& now);
void memberSetPassword(const std::string& id, const std::string& hash, const std::string& now);

// The identity stage: name, card number and photos (absent ones cleared), the stage flag set.
struct MemberIdentity {
  std::optional<std::string> name, idcard, idcardBack, idcardFront, idcardHand;
};
void memberSetIdentity(const std::string& id, const MemberIdentity& identity, const std::string& now);
void memberSetBasicInfoDone(const std::string& id);
void memberSetBankInfoDone(const std::string& id);

// Removal, for the routes that remove members with their orders (src/removal). A member's details and
// row go apart, so the caller puts the orders' removal between them in the order it needs.
void memberDetailDelete(const std::string& id);
void memberDelete(const std::string& id);
void memberDetailsDeleteIn(Connection& conn, const std::vector<std::string>& ids);
void membersDeleteIn(Connection& conn, const std::vector<std::string>& ids);
// At most `limit` rows each, in a transaction of their own; the number removed.
uint64_t memberDetailsDeleteSome(int64_t limit);
uint64_t membersDeleteSome(int64_t limit);
uint64_t ipRecordsDeleteSome(int64_t limit);
// The member's stored photos that lie strictly inside the upload folder; none when unreadable.
std::vector<std::filesystem::path> memberPhotoFiles(const std::string& id);

}  // namespace vemo
