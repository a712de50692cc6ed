/*
 * Creates, reads and deletes login sessions kept in Redis under a prefix plus token. Two ways lead
 * to the caller's identity: authOf and attrStr use what is already attached to the request, while
 * memberIdFromRequest and operatorFromRequest take the token from the request and read the stored
 * record again.
 */
#include "frame/session.hpp"

#include <array>
#include <vector>

#include "frame/config.hpp"
#include "frame/redis.hpp"
#include "frame/response.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace vemo {

std::string requestToken(const Request& req) {
  std::string_view header = req.header("token");
  if (!header.empty()) return std::string(header);
  return req.cookie("token");
}

JsonBody sessionRecord(const std::string& token) {
  auto stored = redisGetText(std::string(kSessionKeyPrefix) + token);
  return stored ? JsonBody(*stored) : JsonBody::invalid();
}

void endHeaderSession(const Request& req) {
  std::string_view token = req.header("token");
  if (!token.empty()) redisDel(std::string(kSessionKeyPrefix) + std::string(token));
}

// The pointer leads into the request itself, so it must not outlive the request or a change of its
// auth.
const authInfo* authOf(const Request& req) {
  return req.auth ? &*req.auth : nullptr;
}

std::string attrStr(const Request& req, std::string_view name) {
  const authInfo* a = authOf(req);
  if (!a) return "";
  if (name == "id") return a->ID;
  if (name == "type") return a->Type;
  if (name == "token") return a->Token;
  return "";
}

// The token is both part of the key and a field of the record, so the returned record gives the
// login what the client must send back.
nlohmann::json createSession(nlohmann::json account, nlohmann::json id, int64_t type) {
  std::string token = newSessionToken();
  nlohmann::json record = nlohmann::json::object();
  record["account"] = std::move(account);
  record["id"] = std::move(id);
  record["token"] = token;
  record["type"] = type;
  redisSetEx(std::string(kSessionKeyPrefix) + token, kSessionSeconds, encodeJson(record));
  return record;
}

namespace {

// Without a token no Redis read is made; the bare prefix would otherwise be looked up as a key.
JsonBody sessionOf(const Request& req) {
  std::string token = requestToken(req);
  return token.empty() ? JsonBody::invalid() : sessionRecord(token);
}

}  // namespace

std::string memberIdFromRequest(const Request& req) {
  JsonBody session = sessionOf(req);  // keeps the value `find` points into alive
  const auto* id = session.find("id");
  if (!id || !(id->is_string() || id->is_number())) return "";
  return jsonToStr(id);
}

std::string operatorFromRequest(const Request& req) {
  auto account = sessionOf(req).str("account");
  // An account stored as an empty text is returned as such, not replaced by "system".
  return account ? *account : "system";
}

}  // namespace vemo
