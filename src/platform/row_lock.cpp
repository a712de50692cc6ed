#include "platform/row_lock.hpp"

#include <string>

namespace vemo {

namespace {

constexpr std::string_view kLockRow = "SELECT NAME FROM ROW_LOCK WHERE NAME = ? FOR UPDATE";
constexpr std::string_view kAddRow = "INSERT IGNORE INTO ROW_LOCK (NAME) VALUES (?)";
// Galera certifies transactions by the rows they write, not by the locks they read: the write makes two
// holders on different nodes conflict, and the later commit fails instead of both passing.
constexpr std::string_view kStampRow = "UPDATE ROW_LOCK SET TAKEN_AT = NOW(6) WHERE NAME = ?";

}  // namespace

RowLock::RowLock(Lease& lease, std::string_view name) : lease_(lease) {
  const SqlParams params{std::string(name)};
  tx_.emplace(lease_);
  if (lease_->query(kLockRow, params).empty()) {
    // First use of the name. The row is added outside any transaction, so the read's gap lock is gone
    // and first users arriving together cannot deadlock on it; then it is locked like any other time.
    tx_.reset();
    lease_->exec(kAddRow, params);
    tx_.emplace(lease_);
    if (lease_->query(kLockRow, params).empty())
      throw DbError("lock row " + std::string(name) + " could not be added");
  }
  lease_->exec(kStampRow, params);
}

void RowLock::commit() {
  tx_->commit();
}

}  // namespace vemo
