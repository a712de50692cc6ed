#pragma once

#include <optional>
#include <string_view>

#include "platform/sql.hpp"

namespace vemo {

// Serialises work that several processes sharing the database must not do at once. It is a transaction
// on the leased connection that locks one row of ROW_LOCK (SELECT ... FOR UPDATE) and writes it: a
// replicated cluster (Galera) honours row locks and conflicting writes on every node, while a named lock
// lives only on the node that granted it. The guarded statements run on the same connection, inside
// this transaction, so a holder never waits for a second pooled connection: holders and waiters
// together can never use up the pool and stall each other.
class RowLock {
 public:
  // Waits for the row at most the server's lock wait (5 s); throws DbError when it is not obtained.
  RowLock(Lease& lease, std::string_view name);
  RowLock(const RowLock&) = delete;
  RowLock& operator=(const RowLock&) = delete;

  // Commits the guarded work and releases the row. Destroyed without it, everything is rolled back.
  void commit();

 private:
  Lease& lease_;
  std::optional<Transaction> tx_;
};

}  // namespace vemo
