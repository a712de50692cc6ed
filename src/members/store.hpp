#pragma once

// Writes of the member tables (MEMBER_INFO, MEMBER_INFO_DETAIL) that other areas ask for. The members
// area is the only writer of these tables; orders and the profile call these functions. Amounts are
// decimal texts, already rounded by the caller. Each throws DbError on failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace vemo
