/*
 * Runs real programs through runProgram and checks the output it collects, the error text it forms
 * and the time it takes. An empty error stands for exit status 0.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace vemo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ProcessTest, CollectsBothStreamsAndTheExitStatus) {
  ProgramRun ok = runProgram({"/bin/sh", "-c", "printf out; printf err >&2"}, 5s);
  EXPECT_EQ(ok.error, std::nullopt);
  EXPECT_EQ(ok.output, "outerr");

  // A failing program still hands back its output, which is where the reason stands.
  ProgramRun failed = runProgram({"/bin/sh", "-c", "echo bad config >&2; exit 3"}, 5s);
  EXPECT_EQ(failed.error, "exit status 3");
  EXPECT_EQ(failed.output, "bad config\n");
}

TEST(ProcessTest, ArgumentsReachTheProgramUninterpreted) {
  // No shell lies in between, so ";", "$(id)" and the backticks arrive as plain text.
  ProgramRun run = runProgram({"/bin/echo", "a;b", "$(id)", "`x`", "c d"}, 5s);
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_EQ(run.output, "a;b $(id) `x` c d\n");
}

TEST(ProcessTest, MissingProgramIsAnError) {
  ProgramRun run = runProgram({"/nonexistent/nginx", "-s", "reload"}, 5s);
  ASSERT_TRUE(run.error.has_value());
  EXPECT_EQ(*run.error, "start /nonexistent/nginx: No such file or directory");
  // No search of PATH: a bare name is not found either.
  EXPECT_TRUE(runProgram({"sh", "-c", "true"}, 5s).error.has_value());
}

TEST(ProcessTest, SlowProgramIsKilledAtTheTimeOut) {
  auto start = Clock::now();
  ProgramRun run = runProgram({"/bin/sleep", "30"}, 300ms);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(run.error.has_value());
  // rfind with position 0 is a test for a prefix.
  EXPECT_EQ(run.error->rfind("timed out", 0), 0u) << *run.error;
}

TEST(ProcessTest, DescendantHoldingTheOutputDoesNotHoldTheCaller) {
  auto start = Clock::now();
  ProgramRun run = runProgram({"/bin/sh", "-c", "/bin/sleep 3 & echo started"}, 10s);
  // The background sleep inherits the output stream and holds it for 3 s. Waiting for end of file
  // would therefore break the 2 s limit.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_EQ(run.output, "started\n");
}

TEST(ProcessTest, KilledBySignal) {
  ProgramRun run = runProgram({"/bin/sh", "-c", "kill -TERM $$"}, 5s);
  ASSERT_TRUE(run.error.has_value());
  EXPECT_EQ(run.error->rfind("signal: ", 0), 0u) << *run.error;
}

}  // namespace
}  // namespace vemo
