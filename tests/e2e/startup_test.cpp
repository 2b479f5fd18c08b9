/*
 * Runs the real recorder binary and checks how it starts, or refuses to start, by exit status,
 * console text and log files. Runs get a temporary work folder, so relative paths such as
 * data/logs land there and nothing carries over between tests. Exit status tells the stages apart:
 * 2 means the command line, event name or configuration was refused, while 1 means start-up passed
 * and the playlist on loopback port 1 could not be fetched. The last test needs a working local
 * origin, because it inspects a process that is still recording.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <sstream>

#include "pkg/utils/paths.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/hls_origin.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

// Bounds the runs that end by themselves; the live run in the last test calls Wait directly after
// its interrupt.
ExitStatus RunToEnd(BinaryRunner& r) { return r.Wait(60s); }

TEST(StartupTest, HelpListsTheFiveFlags) {
  TempDir w;
  BinaryRunner r({.args = {"-h"}, .work_dir = w.path()});
  ExitStatus st = RunToEnd(r);
  EXPECT_TRUE(st.exited && st.code == 0) << st.ToString();
  std::string usage = r.Stderr();
  // Plain substring search, so the order and layout of the usage text are free, but the value
  // flags must show their type word, as in "-url string".
  for (const char* text :
       {"-url string", "M3U8 playlist URL", "-event string", "Event name", "-debug",
        "Enable debug mode", "-transfer",
        "Transfer-only mode: transfer existing files without downloading", "-process",
        "Process-only mode: process existing files without downloading"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
  // No run started, so nothing was written.
  EXPECT_FALSE(utils::PathExists(w.Join("data")));
}

TEST(StartupTest, BadCommandLinesExitTwo) {
  // The first element names its type because the list's element type is deduced from it; bare
  // inner braces carry none. The cases are an unknown flag, a switch with a non-boolean value and
  // a flag missing its value.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-nosuch"}, {"-debug=maybe"}, {"-url"}}) {
    TempDir w;
    BinaryRunner r({.args = args, .work_dir = w.path()});
    ExitStatus st = RunToEnd(r);
    EXPECT_TRUE(st.exited && st.code == 2) << args[0] << " " << st.ToString();
    EXPECT_NE(r.Stderr().find("Usage of"), std::string::npos);
  }
}

TEST(StartupTest, EventNameLeavingItsRootIsRefused) {
  // The last name starts harmlessly: "a/.." cancels out, the next ".." climbs above the root, and
  // "b" then lies beside it. Looking only at the start of the name would miss it.
  for (const char* name : {"..", "../x", "a/../../b"}) {
    TempDir w;
    BinaryRunner r({.args = {"-transfer", "-event", name}, .work_dir = w.path()});
    ExitStatus st = RunToEnd(r);
    EXPECT_TRUE(st.exited && st.code == 2) << name << " " << st.ToString();
    EXPECT_NE(r.Stderr().find("Invalid event name"), std::string::npos) << r.Stderr();
  }
}

TEST(StartupTest, LocalOutputUnderAFileExitsTwo) {
  TempDir w;
  WriteFile(w.Join("blocker"), "x");
  // The folder is given relative, yet the expected message holds the absolute path, so it must be
  // resolved against the work folder. Creating it fails because "blocker" is a regular file.
  BinaryRunner r({.args = {"-url", "http://127.0.0.1:1/m.m3u8", "-event", "ev"},
                  .work_dir = w.path(),
                  .env = {{"LOCAL_OUTPUT_DIR", "blocker/rec"}}});
  ExitStatus st = RunToEnd(r);
  EXPECT_TRUE(st.exited && st.code == 2) << st.ToString();
  // Compares the whole of standard error, so even one extra line, such as a log record before this
  // failure, breaks the test.
  EXPECT_EQ(r.Stderr(),
            "Failed to load configuration: path validation failed: failed to create "
            "directory " +
                w.Join("blocker/rec") + ": mkdir " + w.Join("blocker") + ": not a directory\n");
}

TEST(StartupTest, StartRecordComesFirstAndDebugOverridesLevel) {
  TempDir w;
  {
    // The inner scope ends this runner before the second run starts in the same folder.
    BinaryRunner r({.args = {"-url", "http://127.0.0.1:1/m.m3u8", "-event", "ev"},
                    .work_dir = w.path(),
                    .env = QuietEnv()});
    EXPECT_EQ(RunToEnd(r).code, 1);
  }
  std::string first = ReadFile(w.Join("data/logs/app.log"));
  // Keeps only the first line; the time value between the two checked ends varies from run to run.
  first = first.substr(0, first.find('\n'));
  EXPECT_TRUE(first.starts_with("{\"time\":\"")) << first;
  EXPECT_TRUE(first.ends_with(
      "\",\"level\":\"INFO\",\"msg\":\"segmill starting\",\"component\":\"app\",\"debug\":false}"))
      << first;

  auto env = QuietEnv();
  // At level "error" the INFO start record would be dropped, so finding it from this run proves
  // that -debug wins.
  env["LOG_LEVEL"] = "error";
  BinaryRunner r({.args = {"-debug", "-url", "http://127.0.0.1:1/m.m3u8", "-event", "ev"},
                  .work_dir = w.path(),
                  .env = env});
  EXPECT_EQ(RunToEnd(r).code, 1);
  auto records = Records(w.Join("data/logs/app.log"));
  // The second run appended; its first record says debug is on.
  bool found = false;
  // Records of both runs are scanned; the first run logged debug as false, so only the second can
  // match.
  for (const auto& rec : records) {
    if (rec["msg"] == "segmill starting" && rec["debug"] == true) found = true;
  }
  EXPECT_TRUE(found);
}

TEST(StartupTest, UnwritableLogFolderFallsBackToStderr) {
  TempDir w;
  WriteFile(w.Join("logs-file"), "x");
  auto env = QuietEnv();
  env["LOG_DIR"] = w.Join("logs-file/inner");
  // The folder cannot be created, so loading fails before any logger exists.
  BinaryRunner r({.args = {"-url", "http://127.0.0.1:1/m.m3u8", "-event", "ev"},
                  .work_dir = w.path(),
                  .env = env});
  EXPECT_EQ(RunToEnd(r).code, 2);

  // A log folder that exists but where the files cannot be opened: each
  // logger falls back to standard error.
  TempDir w2;
  // Makes a directory under each log file's name. Opening it for writing then fails even for root,
  // which permission bits would not ensure.
  for (const char* name : {"app.log", "download.log", "transfer.log", "processing.log"}) {
    ASSERT_TRUE(utils::EnsureDir(w2.Join(std::string("data/logs/") + name)).has_value());
  }
  BinaryRunner r2({.args = {"-url", "http://127.0.0.1:1/m.m3u8", "-event", "ev"},
                   .work_dir = w2.path(),
                   .env = QuietEnv()});
  EXPECT_EQ(RunToEnd(r2).code, 1);
  std::string err = r2.Stderr();
  size_t pos = 0;
  for (const char* comp : {"app", "download", "transfer", "processing"}) {
    // Each search goes on from the previous match, so the four notices must come in this order,
    // with the start record after them.
    pos = FindAfter(err,
                    std::string("\"msg\":\"failed to open log file, falling back to stderr\","
                                "\"component\":\"") +
                        comp + "\"",
                    pos);
    EXPECT_NE(pos, std::string::npos) << comp << "\n" << err;
  }
  EXPECT_NE(FindAfter(err, "\"msg\":\"segmill starting\"", pos), std::string::npos) << err;
}

TEST(StartupTest, PromptReadsOneTrimmedLine) {
  TempDir w;
  // Blanks and a carriage return surround the address, and a second line follows. The error text
  // below quotes the address exactly, so leftovers of either would show.
  BinaryRunner r({.args = {"-event", "ev"},
                  .work_dir = w.path(),
                  .env = QuietEnv(),
                  .stdin_text = "  http://127.0.0.1:1/prompted.m3u8 \r\nnext line\n"});
  EXPECT_EQ(RunToEnd(r).code, 1);
  EXPECT_EQ(r.Stdout(), "Enter M3U8 playlist URL: ");
  EXPECT_NE(r.Stderr().find("Failed to get variants: Get \"http://127.0.0.1:1/prompted.m3u8\""),
            std::string::npos)
      << r.Stderr();
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::istringstream limits(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    // The row's name itself contains blanks, so it is cut off before splitting. A row "Max open
    // files 256 4096 files" gives soft "256" and hard "4096".
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  // Without a matching row both strings are empty, which fails the caller's comparisons.
  return {};
}

// Status clients, segment downloads and the share share one descriptor
// budget, so the recorder starts by raising its soft limit to the hard one,
// and a run that was interrupted still ends normally.
TEST(StartupTest, RaisesItsDescriptorLimitAndEndsNormallyOnInterrupt) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  // The run starts with a soft limit of 256, so a hard limit at or below that would leave no rise
  // to observe.
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 256) {
    GTEST_SKIP() << "the hard limit leaves nothing to raise";
  }
  // "unlimited" is the word prlimit accepts and /proc prints, so one string serves both the
  // argument and the comparison. With a hard limit of 4096 the argument is "--nofile=256:4096".
  const std::string hard =
      own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  HlsOrigin origin;
  origin.Start();
  origin.AddMedia("/live/index.m3u8", {.live = true, .segment_duration = 1s, .window = 4});
  TempDir w;
  // prlimit sets the limits and then runs the recorder in its own place.
  BinaryRunner r({.binary = "/usr/bin/prlimit",
                  .args = {"--nofile=256:" + hard, "--", SEGMILL_BINARY, "-url",
                           origin.Url("/live/index.m3u8"), "-event", "ev"},
                  .work_dir = w.path(),
                  .env = QuietEnv()});
  // A downloaded segment shows the recorder itself is running and past its start-up; reading the
  // limits sooner could still show 256.
  ASSERT_TRUE(r.WaitForOutput("downloaded segment", 30s)) << r.Stderr();
  // The process id stays the same when prlimit turns into the recorder, so this reads the
  // recorder's own limits.
  auto [soft_now, hard_now] = OpenFileLimits(r.pid());
  EXPECT_EQ(hard_now, hard);
  EXPECT_EQ(soft_now, hard);
  ASSERT_TRUE(r.SendSignal(SIGINT));
  ExitStatus st = r.Wait(30s);
  EXPECT_TRUE(st.Success()) << st.ToString() << "\n" << r.Stderr();
  // Shows that the interrupted run reached its closing work, beyond merely exiting with success.
  EXPECT_NE(r.Stderr().find("Manifest written."), std::string::npos);
}

}  // namespace
}  // namespace segmill::testing
