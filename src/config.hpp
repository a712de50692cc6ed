#pragma once

#include <string>

namespace vemo {

// The start-up configuration read from the environment; unset and empty variables take the defaults.
struct Config {
  std::string DBUser;
  std::string DBPassword;
  std::string DBHost;
  std::string DBPort;
  std::string DBName;
  std::string Port;
  std::string CORSOrigins;
};

Config loadConfig();

// The value of an environment variable, or `fallback` when it is unset or empty.
std::string envOr(const char* name, const std::string& fallback);

}  // namespace vemo
