#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vemo {

struct ProgramRun {
  // Why the run did not succeed ("exit status 1", "signal: killed", "start /x: No such file or
  // directory", "timed out after 10s"); none when it exited with status 0.
  std::optional<std::string> error;
  // Standard output and standard error together, in the order written (cut at a bound).
  std::string output;
};

// Starts argv[0] directly (no shell, no PATH search) with argv as its arguments, the process's
// environment and standard input from /dev/null, collects its output and waits for it. A program still
// running after `timeout` is killed.
ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace vemo
