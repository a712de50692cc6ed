#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemo {

// The start-up configuration read from the environment; unset and empty variables take the defaults.
struct Config {
  std::string DBUser;
  std::string DBPassword;
  std::string DBHost;
  std::string DBPort;
  std::string DBName;
  std::string DBSocket;         // the server's Unix socket; when set, DBHost and DBPort are unused
  size_t DBMaxResultBytes = 0;  // DB_MAX_RESULT_MB in bytes; 0 (unset) keeps the pool's default
  std::string Port;
  std::string CORSOrigins;
};

// Throws std::invalid_argument for a setting that is set but not valid.
Config loadConfig();

// The value of an environment variable, or `fallback` when it is unset or empty.
std::string envOr(const char* name, const std::string& fallback);

// A whole-number setting from `lo` to `hi` (in `unit`); nullopt when unset. Anything else throws
// std::invalid_argument naming the setting, so a typo cannot silently switch a protection off.
std::optional<int64_t> rangedSetting(const char* name, int64_t lo, int64_t hi, std::string_view unit);

// The upload folder (FILE_FOLDER, default "/www/wwwroot/ovra/app2/site/files/"), always ending with "/"
// so that names appended to it land inside the folder, whether or not the setting ends with one.
std::string fileFolder();

}  // namespace vemo
