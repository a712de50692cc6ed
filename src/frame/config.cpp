#include "frame/config.hpp"

#include <cstdlib>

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

Config loadConfig() {
  Config c;
  c.DBUser = envOr("DB_USERNAME", "root");
  c.DBPassword = envOr("DB_PASSWORD", "");
  c.DBHost = envOr("DB_HOST", "127.0.0.1");
  c.DBPort = envOr("DB_PORT", "3306");
  c.DBName = envOr("DB_NAME", "ovra");
  c.DBSocket = envOr("DB_SOCKET", "");
  c.Port = envOr("PORT", "8089");
  c.CORSOrigins = envOr("CORS_ORIGINS", "*");
  return c;
}

}  // namespace vemo
