/*
 * Takes a request through CORS, the IP filter and the access stage before its route handler,
 * stopping at the first stage that returns true, which means it has answered. accessStage gets the
 * level from accessFor, checks the session and, for the back office, the account, then leaves the
 * identity in req.auth. answersWithoutIo repeats part of these decisions, so a change in the order
 * of the stages has to be matched there.
 */
#include "app/pipeline.hpp"

#include <array>
#include <memory>

#include "accounts/admin_user.hpp"
#include "blacklist/filter.hpp"
#include "frame/db.hpp"
#include "frame/middleware.hpp"
#include "frame/response.hpp"
#include "frame/session.hpp"
#include "frame/session_store.hpp"
#include "platform/json.hpp"

namespace vemo {

namespace {

constexpr std::string_view kNotLoggedIn = "请先登录";
constexpr std::string_view kNotPermitted = "无权限操作";
constexpr int64_t kFullAdminType = 1;

// Paths outside the route table: the static files nginx may pass through, and the families of the public
// routes, need no session; everything else asks for one before its 404.
constexpr std::array<std::string_view, 3> kPublicPrefixes = {"/admin/", "/site/", "/files/"};
constexpr std::array<std::string_view, 6> kPublicSuffixes = {".html", ".css", ".js", ".png", ".jpg", ".ico"};
constexpr std::array<std::string_view, 6> kPublicFamilies = {
    "/vemo/web/config/language/",    "/vemo/web/member/login",          "/vemo/web/member/register",
    "/vemo/web/email/sendResetCode", "/vemo/web/email/verifyResetCode", "/vemo/web/email/resetPassword"};

template <size_t N, class Pred>
bool anyOf(const std::array<std::string_view, N>& list, Pred pred) {
  for (auto item : list) {
    if (pred(item)) return true;
  }
  return false;
}

}  // namespace

Access unlistedAccess(std::string_view path) {
  // The public tests come first. "/site/x" needs no session, "/vemo/admin/x" needs an
  // administrator's and "/x" a member's.
  if (anyOf(kPublicPrefixes, [&](auto p) { return path.starts_with(p); }) ||
      anyOf(kPublicSuffixes, [&](auto s) { return path.ends_with(s); }) ||
      anyOf(kPublicFamilies, [&](auto p) { return path.starts_with(p); }))
    return Access::Public;
  return path.starts_with("/vemo/admin/") ? Access::Admin : Access::Member;
}

Access accessFor(const Mux& mux, std::string_view path) {
  const Route* route = mux.find(path);
  return route ? route->access : unlistedAccess(path);
}

bool accessStage(const Mux& mux, Request& req, Response& res) {
  // Stands before the session lookup, so a wrong method is refused without reading Redis or the
  // account.
  if (mux.methodGuardFail(req)) {
    writeSysErr(res);
    return true;
  }
  Access level = accessFor(mux, req.path);
  if (level == Access::Public) return false;
  std::string token = requestToken(req);
  if (token.empty()) {
    writeResult(res, 401, kNotLoggedIn);
    return true;
  }
  JsonBody record = sessionRecord(token);
  // A token without a usable record is answered exactly like a missing token.
  if (!record.complete()) {
    writeResult(res, 401, kNotLoggedIn);
    return true;
  }
  authInfo info{anyToStr(record.find("id")), anyToStr(record.find("type")), token};
  if (level == Access::Admin || level == Access::FullAdmin) {
    // Only a session of the administrator login counts: a member whose ID equals an administrator's
    // must not reach the back office. The account must still be live and enabled.
    if (!isAdminSession(record)) {
      writeResult(res, 401, kNotLoggedIn);
      return true;
    }
    try {
      auto admin = liveAdminUserByID(info.ID);
      if (!admin || !adminAccountEnabled(*admin)) {
        writeResult(res, 401, kNotLoggedIn);
        return true;
      }
      // The type comes from the account row, not from the session. It is optional, and an empty
      // one differs from 1, so such an account is refused.
      if (level == Access::FullAdmin && admin->type != kFullAdminType) {
        writeResult(res, kRefusalCode, kNotPermitted);
        return true;
      }
      // Moves the row out, so admin must not be read after this.
      info.admin = std::make_shared<const AdminUserRow>(std::move(*admin));
    } catch (const DbError&) {
      writeSysErr(res);
      return true;
    }
  }
  // Reached only when the checks for the level have passed; a public path returns earlier with
  // nothing attached.
  req.auth = std::move(info);
  return false;
}

Handler makePipeline(const Mux& mux, std::string corsOrigins) {
  // mux is held by reference and must outlive the handler, while the handler owns its copy of the
  // origins.
  return [&mux, origins = std::move(corsOrigins)](Request& req, Response& res) {
    // Declared first so that the filter and the access stage run under the same budget as the
    // route.
    DbTimeBudget dbBudget(kDbTimeLimit);
    if (corsMiddleware(origins, req, res)) return;
    if (ipBlockMiddleware(req, res)) return;
    if (accessStage(mux, req, res)) return;
    // Only the route runs inside recoverMiddleware; the access stage turns a DbError from the
    // account lookup into an answer itself.
    recoverMiddleware(req, res, [&] { mux.serve(req, res); });
  };
}

bool answersWithoutIo(const Mux& mux, const Request& req) {
  // The IP filter runs before the method guard, so a wrong method is settled early only on paths
  // the filter does not examine.
  return req.method == "OPTIONS" || (!ipFilterExamines(req.path) && mux.methodGuardFail(req));
}

}  // namespace vemo
