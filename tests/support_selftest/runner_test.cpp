/*
 * Runs small shell scripts through BinaryRunner to check how a child is started, signalled,
 * awaited and killed. Shell turns a script into run options, and the tests then compare the exit
 * status and the captured output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "tests/support/binary_runner.h"

namespace segmill::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

RunOptions Shell(const std::string& script) {
  RunOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

TEST(BinaryRunner, RunsInFolderWithCleanEnvironmentAndCapturesOutput) {
  TempDir work;
  // Set in the parent so that the script can show it is not inherited: it prints "unset" when the
  // variable is missing.
  setenv("SEGMILL_SELFTEST_LEAK", "1", 1);
  RunOptions o = Shell(
      "cat; echo \"cwd=$(pwd) foo=$FOO tz=$TZ leak=${SEGMILL_SELFTEST_LEAK-unset}\"; "
      "echo oops >&2; exit 3");
  o.work_dir = work.path();
  o.env = {{"FOO", "bar baz"}};
  o.stdin_text = "from stdin\n";
  BinaryRunner run(o);
  ExitStatus s = run.Wait(30s);
  unsetenv("SEGMILL_SELFTEST_LEAK");
  EXPECT_TRUE(s.exited);
  EXPECT_EQ(s.code, 3);
  EXPECT_FALSE(s.Success());
  EXPECT_EQ(run.Stdout(), "from stdin\ncwd=" + work.path() + " foo=bar baz tz=UTC leak=unset\n");
  EXPECT_EQ(run.Stderr(), "oops\n");
}

TEST(BinaryRunner, SignalReachesTheChildAndOutputCanBeAwaited) {
  // The script prints "ready" only after its trap is in place, so waiting for that word keeps
  // SIGINT from arriving too early. The shell runs a trap once its foreground command ends, hence
  // many short sleeps instead of one long one.
  BinaryRunner run(
      Shell("trap 'echo got-int; exit 7' INT; echo ready; "
            "i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done"));
  ASSERT_TRUE(run.WaitForOutput("ready", 30s));
  EXPECT_TRUE(run.Running());
  ASSERT_TRUE(run.SendSignal(SIGINT));
  ExitStatus s = run.Wait(30s);
  EXPECT_FALSE(s.timed_out);
  EXPECT_EQ(s.code, 7);
  EXPECT_THAT(run.Stdout(), HasSubstr("got-int"));
  EXPECT_FALSE(run.WaitForOutput("never printed", 100ms));
}

TEST(BinaryRunner, WaitKillsAChildThatOutlivesTheTimeout) {
  // exec replaces the shell with sleep, so the kill hits the sleeping process itself.
  BinaryRunner run(Shell("exec sleep 60"));
  const auto start = Clock::now();
  ExitStatus s = run.Wait(300ms);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(s.timed_out);
  EXPECT_FALSE(s.exited);
  EXPECT_EQ(s.signal, SIGKILL);
  EXPECT_EQ(s.ToString(), "signal 9 (killed after timeout)");
  EXPECT_FALSE(run.SendSignal(SIGTERM));
}

TEST(BinaryRunner, MissingProgramThrows) {
  RunOptions o;
  o.binary = "/nonexistent/segmill";
  EXPECT_THROW(BinaryRunner run(o), std::runtime_error);
}

}  // namespace
}  // namespace segmill::testing
