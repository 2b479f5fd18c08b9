/*
 * Runs real commands through RunProcess and checks the output, the typed error and the time taken,
 * then checks how LookPath searches PATH. The signal and PATH tests change state that belongs to
 * the whole process, so they must not overlap with other tests in it. In the kill test the child
 * writes its process ids to a file, and ProcessGone uses them to see what is left.
 */
#include "pkg/system/process.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/runtime/timer.h"
#include "tests/support/fake_net.h"
#include "tests/support/temp_dir.h"

namespace segmill {
namespace {

using std::chrono::milliseconds;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Gone, or dead and waiting to be reaped by whoever adopted it.
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only probes whether the pid exists. The probe still succeeds for
  // a zombie, which is why the state in /proc is read next.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain ")", so the last one marks its
  // end. The state letter comes two characters later: in "42 (sh) Z 1" the bracket is at index 6
  // and Z at 8. An unreadable stat file gives an empty string and so false.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(ProcessTest, CapturesStdoutAndStderrTogether) {
  auto res = RunProcess(Context::Background(), {"sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(res.status) << res.status.error().Message();
  EXPECT_EQ(res.output, "out\nerr\n");
}

TEST(ProcessTest, PassesArgumentsVerbatimWithoutAShell) {
  TempDir dir;
  std::string marker = dir.Join("marker");
  // printf repeats its format for each argument, so every argument ends in its own bar. A shell
  // would have expanded the star and run touch; the absent marker file shows that neither the
  // command nor a shell did so.
  auto res = RunProcess(Context::Background(),
                        {"printf", "%s|", "a b", "$(touch " + marker + ")", "*", "; exit 3"});
  ASSERT_TRUE(res.status) << res.status.error().Message();
  EXPECT_EQ(res.output, "a b|$(touch " + marker + ")|*|; exit 3|");
  struct stat st {};
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

TEST(ProcessTest, NonZeroExitIsAnErrorWithTheStatusAndKeepsTheOutput) {
  auto res = RunProcess(Context::Background(), {"sh", "-c", "echo why; exit 3"});
  ASSERT_FALSE(res.status);
  EXPECT_EQ(res.status.error().Message(), "exit status 3");
  // The error carries the exit status as a typed value too, so callers can read code 3 without
  // parsing the message.
  const auto* exit = As<ExitStatus>(res.status.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 3);
  EXPECT_EQ(res.output, "why\n");
}

TEST(ProcessTest, MissingCommandIsAnErrorNotACrash) {
  auto res = RunProcess(Context::Background(), {"segmill-no-such-command", "x"});
  ASSERT_FALSE(res.status);
  EXPECT_EQ(res.status.error().Message(),
            "exec: \"segmill-no-such-command\": executable file not found in $PATH");
  EXPECT_TRUE(Is(res.status.error(), kNotExist));

  // A command given as a path must fail with the same kind of error as a name that is not found in
  // PATH.
  auto abs = RunProcess(Context::Background(), {"/nonexistent/segmill-tool"});
  ASSERT_FALSE(abs.status);
  EXPECT_TRUE(Is(abs.status.error(), kNotExist)) << abs.status.error().Message();
}

TEST(ProcessTest, StandardInputIsEmpty) {
  // cat ends at once only if its input is already at end of file. Should it wait for input, the
  // time limit turns the hang into a failure.
  auto res = RunProcess(Context::Background(), {"sh", "-c", "cat; echo done"},
                        {.capture_output = true, .time_limit = std::chrono::seconds(10)});
  ASSERT_TRUE(res.status) << res.status.error().Message();
  EXPECT_EQ(res.output, "done\n");
}

TEST(ProcessTest, InheritedOutputGoesToOurStandardOutput) {
  ::testing::internal::CaptureStdout();
  // GoogleTest's capture redirects the file descriptor itself, so it also catches what a child
  // writes to the standard output it inherited.
  auto res =
      RunProcess(Context::Background(), {"sh", "-c", "echo shared"}, {.capture_output = false});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(res.status) << res.status.error().Message();
  EXPECT_EQ(res.output, "");
  EXPECT_EQ(out, "shared\n");
}

// The runs block SIGINT/SIGTERM in every thread and may ignore signals; the
// child must start with an empty mask and default handling all the same.
TEST(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  // Blocked and ignored signals both survive exec, unlike handlers. SIGTERM is only blocked here,
  // while SIGINT is blocked and ignored, so the two rounds below cover both kinds of inheritance.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_int{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old_int), 0);

  for (const char* sig : {"TERM", "INT"}) {
    SCOPED_TRACE(sig);
    auto res = RunProcess(Context::Background(),
                          {"sh", "-c", std::string("kill -") + sig + " $$; sleep 5; echo survived"},
                          {.capture_output = true, .time_limit = std::chrono::seconds(20)});
    ASSERT_FALSE(res.status);
    const auto* exit = As<ExitStatus>(res.status.error());
    ASSERT_NE(exit, nullptr) << res.status.error().Message();
    EXPECT_EQ(exit->signal, std::string(sig) == "TERM" ? SIGTERM : SIGINT);
    EXPECT_EQ(res.output, "");
  }

  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// A time limit or the context's end kills the child and whatever it started,
// and the call returns at once rather than when the child would have ended.
TEST(ProcessTest, TimeLimitAndCancellationKillTheChildAndItsHelpers) {
  TempDir dir;
  // Mode 0 uses the time limit option, mode 1 a context cancelled by a timer and mode 2 a context
  // with a deadline, each after 200 ms.
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    std::string pids = dir.Join("pids" + std::to_string(mode));
    // The shell records its own pid and that of the background sleep, then waits, so without a
    // kill the call would last 30 seconds.
    std::vector<std::string> argv = {"sh", "-c", "sleep 30 & echo $$ $! > '" + pids + "'; wait"};
    auto cancelable = WithCancel(Context::Background());
    Timer cancel_later(milliseconds(200), cancelable.cancel);
    auto deadline = WithTimeout(Context::Background(), milliseconds(200));

    auto start = Clock::now();
    ProcessResult res;
    if (mode == 0) {
      res = RunProcess(Context::Background(), argv,
                       {.capture_output = true, .time_limit = milliseconds(200)});
    } else if (mode == 1) {
      res = RunProcess(cancelable.ctx, argv);
    } else {
      res = RunProcess(deadline.ctx, argv);
    }
    auto took = Clock::now() - start;
    ASSERT_FALSE(res.status);
    EXPECT_LT(took, std::chrono::seconds(5));
    if (mode == 1) {
      EXPECT_TRUE(Is(res.status.error(), kCanceled)) << res.status.error().Message();
    } else {
      EXPECT_TRUE(Is(res.status.error(), kDeadlineExceeded)) << res.status.error().Message();
    }
    if (mode == 0) {
      EXPECT_EQ(res.status.error().Message(), "sh: time limit of 200ms exceeded");
    }
    std::string text = ReadFile(pids);
    pid_t shell = 0, helper = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%d %d", &shell, &helper), 2) << text;
    // The shell must be gone as soon as RunProcess returns. The helper is the shell's child, not
    // ours, so its end may show a little later; it gets up to 100 waits of 10 ms, about one
    // second.
    EXPECT_TRUE(ProcessGone(shell));
    for (int i = 0; i < 100 && !ProcessGone(helper); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(ProcessGone(helper));
    cancelable.cancel();
    deadline.cancel();
  }
}

TEST(ProcessTest, LookPathSearchesPathForExecutableFilesOnly) {
  TempDir dir;
  WriteFile(dir.Join("a/tool"), "#!/bin/sh\n");  // not executable
  WriteFile(dir.Join("b/tool"), "#!/bin/sh\n");
  ::chmod(dir.Join("b/tool").c_str(), 0755);
  ::mkdir(dir.Join("c").c_str(), 0755);
  ::mkdir(dir.Join("c/dironly").c_str(), 0755);
  // The search order is a, c, b. a/tool is not executable and c has no tool, so the search must
  // pass both to reach b/tool. c/dironly has its execute bits set but is a directory, so it must
  // not match.
  testing::ScopedPath path(dir.Join("a") + ":" + dir.Join("c") + ":" + dir.Join("b"));

  auto found = LookPath("tool");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, dir.Join("b/tool"));
  EXPECT_FALSE(LookPath("dironly"));
  EXPECT_FALSE(LookPath(""));
  // A name containing a slash is checked as a path of its own, and it must still be executable.
  auto direct = LookPath(dir.Join("b/tool"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, dir.Join("b/tool"));
  EXPECT_FALSE(LookPath(dir.Join("a/tool")));
}

}  // namespace
}  // namespace segmill
