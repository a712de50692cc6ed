#pragma once

#include <string>
#include <string_view>

#include "frame/router.hpp"
#include "platform/http.hpp"

namespace vemo {

// The level a path needs: its route's level; for a path outside the table (static files, unknown paths)
// the rule that decides whether it answers "not logged in" before its 404.
Access accessFor(const Mux& mux, std::string_view path);
Access unlistedAccess(std::string_view path);

// The access stage: the method guard, then the route's level against the session in Redis and, for the
// back office, the live administrator account (whose type must be 1 for FullAdmin routes). Returns true
// when it answered the request itself.
bool accessStage(const Mux& mux, Request& req, Response& res);

// The whole request path: CORS, the IP filter, the access stage, then the route, with exceptions
// turned into the system error. Every request runs under one database time budget.
Handler makePipeline(const Mux& mux, std::string corsOrigins);

// Requests whose answer is settled before any database or Redis work (CORS pre-flight, a wrong method
// on a path the IP filter does not examine), answered on the I/O thread.
bool answersWithoutIo(const Mux& mux, const Request& req);

}  // namespace vemo
