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
  if (folder.back() != '/') folder += '/';
  return folder;
}

namespace {

// Whole MiB from 1 to 65536 (0 when unset); anything else stops the start, so a typo cannot lift the bound.
size_t maxResultBytes() {
  std::string text = envOr("DB_MAX_RESULT_MB", "");
  if (text.empty()) return 0;
  auto value = parseInt64(text);
  if (!value || *value < 1 || *value > 65536)
    throw std::invalid_argument("DB_MAX_RESULT_MB \"" + text + "\" is not a number of MiB from 1 to 65536");
  return static_cast<size_t>(*value) << 20;
}

}  // namespace

Config loadConfig() {
  Config c;
  c.DBUser = envOr("DB_USERNAME", "root");
  c.DBPassword = envOr("DB_PASSWORD", "");
  c.DBHost = envOr("DB_HOST", "127.0.0.1");
  c.DBPort = envOr("DB_PORT", "3306");
  c.DBName = envOr("DB_NAME", "ovra");
  c.DBSocket = envOr("DB_SOCKET", "");
  c.DBMaxResultBytes = maxResultBytes();
  c.Port = envOr("PORT", "8089");
  c.CORSOrigins = envOr("CORS_ORIGINS", "*");
  return c;
}

}  // namespace vemo
