/*
 * Exercises the cleanup service against real files in a temporary folder. Tests schedule paths,
 * run one batch, the loop or a forced drain, then compare three results: the files left on disk,
 * the pending count, and the messages. Console messages are read by capturing stderr, while
 * structured entries are read from a log file. Capture therefore has to start before the call
 * whose output is checked.
 */
#include "pkg/transfer/cleanup.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/transfer/transfer_fixture.h"

namespace segmill::transfer {
namespace {

using segmill::testing::Exists;
using segmill::testing::ReadFile;
using segmill::testing::TempDir;
using segmill::testing::WriteFile;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using ::testing::HasSubstr;
using ::testing::Not;

// Backdates both access and modification time, so retention can be tested without waiting.
void SetAge(const std::string& path, std::chrono::seconds age) {
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age.count();
  times[0].tv_usec = times[1].tv_usec = 0;
  ::utimes(path.c_str(), times);
}

// Counts occurrences by restarting one character after each match, so overlapping ones count too:
// "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class CleanupTest : public ::testing::Test {
 protected:
  std::shared_ptr<CleanupService> Make(CleanupConfig config) {
    auto svc =
        NewCleanupService(config, testing::FileLogger(log_), {.drain_pause = milliseconds(5)});
    EXPECT_TRUE(svc) << svc.error().Message();
    return *svc;
  }
  // Defaults to no minimum age and a batch large enough that most tests fit in one. The 20 ms
  // interval keeps the loop test short.
  CleanupConfig Enabled(Duration retention = {}, int64_t batch = 1000) {
    return {.Enabled = true,
            .RetentionPeriod = retention,
            .BatchSize = batch,
            .CheckInterval = milliseconds(20)};
  }
  // Creates a small file and returns its full path. With age zero the file keeps its fresh
  // timestamp.
  std::string File(const std::string& name, std::chrono::seconds age = std::chrono::seconds(0)) {
    std::string path = dir_.Join(name);
    WriteFile(path, "segment");
    if (age.count() > 0) SetAge(path, age);
    return path;
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::string log_ = dir_.Join("transfer.log");
};

TEST_F(CleanupTest, InvalidSettingsAreRefused) {
  auto logger = testing::FileLogger(log_);
  CleanupConfig zero_batch = Enabled({}, 0);
  CleanupConfig negative_batch = Enabled({}, -1);
  CleanupConfig no_interval = Enabled();
  // A zero interval is refused on its own, with the batch size left valid.
  no_interval.CheckInterval = Duration::zero();
  EXPECT_EQ(NewCleanupService(zero_batch, logger).error().Message(),
            "invalid cleanup batch size 0: must be positive");
  EXPECT_FALSE(NewCleanupService(negative_batch, logger));
  EXPECT_EQ(NewCleanupService(no_interval, logger).error().Message(),
            "invalid cleanup check interval 0s: must be positive");
}

TEST_F(CleanupTest, RetentionKeepsYoungFilesAndDeletesOldOnes) {
  struct Case {
    Duration retention;
    std::chrono::seconds age;
    bool deleted;
  } cases[] = {
      {Duration::zero(), std::chrono::seconds(0), true},  // no minimum: even a fresh file goes
      {hours(1), minutes(10), false},
      {hours(1), hours(2), true},
      {-hours(1), std::chrono::seconds(0), true},  // negative means no minimum too
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    // A new service per case applies that case's retention and starts with an empty list.
    auto svc = Make(Enabled(c.retention));
    std::string path = File("seg" + std::to_string(i++) + ".ts", c.age);
    ::testing::internal::CaptureStderr();
    svc->ScheduleCleanup(path);
    EXPECT_EQ(svc->GetPendingCount(), 1);
    ASSERT_TRUE(svc->ExecuteCleanup(Context::Background()));
    std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(svc->GetPendingCount(), 0);  // off the list either way
    EXPECT_EQ(Exists(path), !c.deleted);
    EXPECT_THAT(console, HasSubstr("Scheduled file for cleanup: " + path));
    EXPECT_THAT(console, HasSubstr(c.deleted ? "File cleaned up: " + path
                                             : "File too new to cleanup: " + path));
    // A file kept for being too new still counts as cleaned, so the summary is the same for all
    // four cases. Only the per-file message and the disk tell them apart.
    EXPECT_THAT(console, HasSubstr("Cleanup batch completed (cleaned: 1, errors: 0)"));
  }
}

// Root ignores permissions, so failures come from paths that cannot be
// examined (a file standing where a folder is expected) or removed (a folder).
class CleanupErrorSummaryTest : public CleanupTest, public ::testing::WithParamInterface<int> {};

// The parameter is the number of paths that fail. With 5, the failing paths in order are folder0,
// x1, folder2, x3 and folder4; the first three are printed and the rest become "... and 2 more
// errors". With 3 nothing is left over, so that line must be missing.
TEST_P(CleanupErrorSummaryTest, ShowsTheFirstThreeErrorsAndCountsTheRest) {
  const int failures = GetParam();
  auto svc = Make(Enabled());
  std::string blocker = File("blocker");
  std::string good = File("good.ts");
  // One removable file goes first, which shows that later failures do not disturb the cleaned
  // count and makes the batch one larger than the number of failures.
  svc->ScheduleCleanup(good);
  for (int i = 0; i < failures; ++i) {
    // Even numbers make a folder, which fails at removal; odd numbers put a path below a regular
    // file, which fails earlier, when the file is examined.
    if (i % 2 == 0) {
      std::string folder = dir_.Join("folder" + std::to_string(i) + ".ts");
      ::mkdir(folder.c_str(), 0755);
      svc->ScheduleCleanup(folder);
    } else {
      svc->ScheduleCleanup(blocker + "/x" + std::to_string(i) + ".ts");
    }
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(svc->ExecuteCleanup(Context::Background()));
  std::string console = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(console, HasSubstr(fmt::format("Executing cleanup batch (size: {})", failures + 1)));
  EXPECT_THAT(console, HasSubstr(fmt::format("Processing {} files for cleanup", failures + 1)));
  EXPECT_THAT(console,
              HasSubstr(fmt::format("Cleanup batch completed (cleaned: 1, errors: {})", failures)));
  EXPECT_EQ(Count(console, " Error: Failed to cleanup file "), std::min(failures, 3)) << console;
  EXPECT_THAT(console, HasSubstr("Error: Failed to cleanup file " + dir_.Join("folder0.ts") +
                                 ": Failed to remove file: remove " + dir_.Join("folder0.ts") +
                                 ": is a directory"));
  EXPECT_THAT(console,
              HasSubstr("Error: Failed to cleanup file " + blocker + "/x1.ts" +
                        ": Failed to get file info: stat " + blocker + "/x1.ts: not a directory"));
  if (failures > 3) {
    EXPECT_THAT(console, HasSubstr(fmt::format("... and {} more errors", failures - 3)));
  } else {
    EXPECT_THAT(console, Not(HasSubstr("more errors")));
  }
  std::string log = ReadFile(log_);
  // In the format string "{}}}" prints the number followed by one closing brace, so the match also
  // pins errors as the last field of the entry.
  EXPECT_THAT(
      log, HasSubstr(fmt::format("\"msg\":\"cleanup batch completed\",\"component\":\"transfer\","
                                 "\"cleaned\":1,\"errors\":{}}}",
                                 failures)));
  // The log has the same limit of three detailed errors, while its summary carries the full count.
  EXPECT_EQ(Count(log, "\"msg\":\"cleanup error\""), std::min(failures, 3));
}

INSTANTIATE_TEST_SUITE_P(Failures, CleanupErrorSummaryTest, ::testing::Values(3, 5),
                         [](const auto& info) { return std::to_string(info.param) + "_failures"; });

TEST_F(CleanupTest, TheLoopWorksOffALongListInBatches) {
  auto svc = Make(Enabled({}, 1000));
  // 2499 missing paths plus removed.ts make 2500 entries, which the loop takes as batches of 1000,
  // 1000 and 500.
  for (int i = 0; i < 2499; ++i) {
    // Paths that no longer exist count as cleaned, like a segment removed by hand.
    svc->ScheduleCleanup(dir_.Join("gone" + std::to_string(i) + ".ts"));
  }
  // Never scheduled, so it must survive although it lies in the same folder.
  std::string kept = File("kept.ts");
  std::string removed = File("removed.ts");
  svc->ScheduleCleanup(removed);
  auto run = WithCancel(Context::Background());
  ::testing::internal::CaptureStderr();
  // Start blocks until its context ends and then reports the cancellation as its error, so it
  // needs its own thread. Capture is already on, which catches the startup message, and ends after
  // the join, which catches the shutdown message.
  std::thread loop([&] { EXPECT_TRUE(Is(svc->Start(run.ctx).error(), kCanceled)); });
  // The list empties when the last batch is taken; its last file goes only
  // once that batch has run, so wait for both before stopping the loop.
  EXPECT_TRUE(testing::Eventually([&] { return svc->GetPendingCount() == 0 && !Exists(removed); }));
  run.cancel();
  loop.join();
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(svc->GetPendingCount(), 0);
  EXPECT_EQ(Count(console, "Executing cleanup batch (size: 1000)"), 2u);
  EXPECT_EQ(Count(console, "Executing cleanup batch (size: 500)"), 1u);
  // The total of three shows that rounds with an empty list print no batch line.
  EXPECT_EQ(Count(console, "Executing cleanup batch"), 3u);
  EXPECT_THAT(console, HasSubstr("Cleanup service started (retention: 0s, batch: 1000)"));
  EXPECT_THAT(console, HasSubstr("Cleanup service shutting down..."));
  EXPECT_FALSE(Exists(removed));
  EXPECT_TRUE(Exists(kept));
  EXPECT_THAT(ReadFile(log_), HasSubstr("\"msg\":\"cleanup service started\",\"component\":"
                                        "\"transfer\",\"retention\":\"0s\",\"batch_size\":1000"));
}

TEST_F(CleanupTest, AnEndedContextStopsTheBatchWithoutASummary) {
  // A batch size of 10 takes all five files at once, so an empty list afterwards shows the whole
  // batch was taken.
  auto svc = Make(Enabled({}, 10));
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) files.push_back(File("s" + std::to_string(i) + ".ts"));
  for (const auto& f : files) svc->ScheduleCleanup(f);
  auto run = WithCancel(Context::Background());
  run.cancel();
  ::testing::internal::CaptureStderr();
  auto st = svc->ExecuteCleanup(run.ctx);
  std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
  EXPECT_EQ(svc->GetPendingCount(), 0);  // the batch left the list
  // The files stay on disk but are no longer pending, so a later batch would not pick them up
  // unless they were scheduled again.
  for (const auto& f : files) EXPECT_TRUE(Exists(f));
  EXPECT_THAT(console, Not(HasSubstr("Cleanup batch completed")));
}

TEST_F(CleanupTest, ForceCleanupAllDrainsTheListOrStopsWithTheContext) {
  // Five entries in batches of two give: same.ts twice, then f0 and f1, then f2. That explains the
  // two summaries with 2 cleaned and the one with 1.
  auto svc = Make(Enabled({}, 2));
  std::string same = File("same.ts");
  svc->ScheduleCleanup(same);
  svc->ScheduleCleanup(same);  // the second time it is already gone: cleaned
  for (int i = 0; i < 3; ++i) svc->ScheduleCleanup(File("f" + std::to_string(i) + ".ts"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(svc->ForceCleanupAll(Context::Background()));
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(svc->GetPendingCount(), 0);
  EXPECT_FALSE(Exists(same));
  EXPECT_THAT(console, HasSubstr("Force cleanup requested"));
  EXPECT_THAT(console, HasSubstr("Force cleanup complete"));
  EXPECT_EQ(Count(console, "Cleanup batch completed (cleaned: 2, errors: 0)"), 2u);
  EXPECT_EQ(Count(console, "Cleanup batch completed (cleaned: 1, errors: 0)"), 1u);

  // Six entries would need three batches. The context has already ended, so the drain must return
  // the cancellation instead of success.
  for (int i = 0; i < 6; ++i) svc->ScheduleCleanup(dir_.Join("x.ts"));
  auto ended = WithCancel(Context::Background());
  ended.cancel();
  ::testing::internal::CaptureStderr();
  auto st = svc->ForceCleanupAll(ended.ctx);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
}

TEST_F(CleanupTest, DisabledServiceAcceptsNothingAndDoesNothing) {
  CleanupConfig config = Enabled();
  // The other settings stay valid, so the service is still created and the flag alone makes the
  // difference.
  config.Enabled = false;
  auto svc = Make(config);
  std::string path = File("seg.ts");
  ::testing::internal::CaptureStderr();
  svc->ScheduleCleanup(path);
  EXPECT_EQ(svc->GetPendingCount(), 0);
  EXPECT_TRUE(svc->Start(Context::Background()));  // returns at once
  // A forced cleanup still succeeds and prints its opening and closing lines, but the path was
  // never listed, so the file remains.
  EXPECT_TRUE(svc->ForceCleanupAll(Context::Background()));
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(console, Not(HasSubstr("Scheduled")));
  EXPECT_THAT(console, HasSubstr("Cleanup service disabled"));
  EXPECT_THAT(console, HasSubstr("Force cleanup requested"));
  EXPECT_THAT(console, HasSubstr("Force cleanup complete"));
  EXPECT_TRUE(Exists(path));
}

}  // namespace
}  // namespace segmill::transfer
