#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orders/model.hpp"
#include "platform/sql.hpp"

namespace vemo {

// The statements of the member's own order pages: the applicant and their money, the member's orders,
// the channel count of an application, the withdrawal's order status.

// The member columns the application and the withdrawal check.
struct webMember {
  std::optional<std::string> Id;
  std::optional<std::string> Name;
  std::optional<int64_t> Status;
  std::optional<int64_t> Deleted;
  std::optional<int64_t> IdInfo;
  std::optional<int64_t> BasicInfo;
  std::optional<int64_t> BankInfo;
  std::optional<std::string> ChannelCode;
};

// The member, read with a lock on the member row when `lock` (on `conn`, else on a pooled connection).
// No row, an empty ID and any read error all give no member.
std::optional<webMember> readWebMember(Connection* conn, const std::string& id, bool lock);
std::optional<webMember> loadWebMember(const std::string& id);

// The bank of the member's detail row; nothing on a read error.
struct MemberBank {
  std::optional<std::string> name;
  std::optional<std::string> card;
};
MemberBank loadMemberBank(const std::string& id);

// The member's not-deleted orders; a failed count counts as no order.
int64_t countLiveOrders(Connection* conn, const std::string& id);

// The channel's name; none for no row or a read error.
std::optional<std::string> channelName(const std::string& code);

// The member's not-deleted orders in the database's order. Throws DbError.
std::vector<OrderInfo> memberOrders(Connection* conn, const std::string& memberId);

// The member's order with that ID, deleted or not; none when it is another member's. Throws DbError.
std::optional<OrderInfo> memberOrder(const std::string& orderId, const std::string& memberId);

// The member's money and withdrawal PIN.
struct MemberMoney {
  std::optional<std::string> balance;
  std::optional<std::string> withdrawal;
  std::optional<std::string> pin;
  std::optional<int64_t> status;   // read with the lock only
  std::optional<int64_t> deleted;  // read with the lock only
};
// Without a lock, or with a lock on the member row that also reads the account state. No row throws
// DbError, like a read error.
MemberMoney readMemberMoney(const std::string& memberId);
MemberMoney lockMemberMoney(Connection& conn, const std::string& memberId);

// Puts the order into the withdrawal status with these words, dated now. Throws DbError.
void setOrderWithdrawing(Connection& conn, const std::string& orderId, const std::string& status,
                         const std::string& name, const std::string& content);

// Makes the next transaction on `conn` read committed rows: reads after a member row lock then see what
// the previous holder committed.
void readCommittedNext(Connection& conn);

}  // namespace vemo
