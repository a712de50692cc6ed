#pragma once

#include "config.hpp"
#include "platform/money.hpp"
#include "platform/sql.hpp"

namespace vemo {

// The process-wide connection pool (opened by `openDB` at start).
Pool& db();

// Opens the pool, pings the server once and limits the pool to 20 open / 10 idle connections.
// Throws DbError when the server cannot be reached.
void openDB(const Config& cfg);

}  // namespace vemo
