#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/redis.hpp"

namespace vemo {

// Runs a Lua script on the shared client: its keys and arguments as texts. Redis runs a script as one
// step, so a test and the write that depends on it cannot be separated by another client's command.
inline RedisReply redisEval(std::string_view script, const std::vector<std::string>& keys,
                            const std::vector<std::string>& args) {
  std::vector<std::string> command{"EVAL", std::string(script), std::to_string(keys.size())};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  return redisGet().exec(command);
}

}  // namespace vemo
