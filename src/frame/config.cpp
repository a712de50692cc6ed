/*
 * Turns environment variables into settings. Text settings fall back to a default, while ranged
 * numbers go through a strict reader that throws, so a bad number stops loadConfig before it
 * returns a configuration.
 */
#include "frame/config.hpp"

#include <cstdlib>
#include <stdexcept>

#include "platform/http.hpp"

namespace vemo {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string fileFolder() {
  std::string folder = envOr("FILE_FOLDER", "/www/wwwroot/ovra/app2/site/files/");
  // Calling back() needs a non-empty string; envOr ensures it here because the fallback is not
  // empty.
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::optional<int64_t> rangedSetting(const char* name, int64_t lo, int64_t hi, std::string_view unit) {
  std::string text = envOr(name, "");
  // The empty fallback makes an unset variable and an empty one look the same, and neither is an
  // error.
  if (text.empty()) return std::nullopt;
  auto value = parseInt64(text);
  if (!value || *value < lo || *value > hi)
    throw std::invalid_argument(std::string(name) + " \"" + text + "\" is not a number of " +
                                std::string(unit) + " from " + std::to_string(lo) + " to " +
                                std::to_string(hi));
  return value;
}

Config loadConfig() {
  Config c;
  c.DBUser = envOr("DB_USERNAME", "root");
  c.DBPassword = envOr("DB_PASSWORD", "");
  c.DBHost = envOr("DB_HOST", "127.0.0.1");
  c.DBPort = envOr("DB_PORT", "3306");
  c.DBName = envOr("DB_NAME", "ovra");
  c.DBSocket = envOr("DB_SOCKET", "");
  // Shifting by 20 turns MiB into bytes, so 1 becomes 1048576.
  if (auto mib = rangedSetting("DB_MAX_RESULT_MB", 1, 65536, "MiB"))
    c.DBMaxResultBytes = static_cast<size_t>(*mib) << 20;
  c.Port = envOr("PORT", "8089");
  c.CORSOrigins = envOr("CORS_ORIGINS", "*");
  return c;
}

}  // namespace vemo
