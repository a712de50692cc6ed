#pragma once

#include "frame/config.hpp"
#include "platform/money.hpp"
#include "platform/sql.hpp"

namespace vemo {

// How long one request may spend on the database in all, and the longest any statement may take: a
// database that stops answering costs a request no more, and the request answers code 8000.
inline constexpr std::chrono::milliseconds kDbTimeLimit{8000};

// The process-wide connection pool (opened by `openDB` at start).
Pool& db();

// Opens the pool, pings the server once and limits the pool to 20 open / 10 idle connections.
// Throws DbError, naming the server's address or socket, when the server cannot be reached.
void openDB(const Config& cfg);

// The first column of the first row of a count statement. Throws DbError when there is no row: a count
// shown as 0 would be a wrong one.
int64_t countOf(std::string_view sql, const SqlParams& params = {});
// The same on the caller's connection, inside its transaction.
int64_t countOf(Connection& conn, std::string_view sql, const SqlParams& params = {});

// The first column of the first row of a count statement; 0 when there is no row or the read fails.
// For figures that stand alone, where one unreadable count must not fail the whole answer.
int64_t countOrZero(std::string_view sql);

}  // namespace vemo
