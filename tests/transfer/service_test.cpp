#include "pkg/transfer/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "pkg/transfer/state_file.h"
#include "pkg/utils/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/transfer_fixture.h"

namespace segmill::transfer {
namespace {

using namespace std::chrono_literals;
using segmill::testing::ReadFile;
using segmill::testing::TempDir;
using segmill::testing::WriteFile;
using testing::Eventually;

// A service for event "ev" with local recordings in <tmp>/local and the share
// in <tmp>/share, on short intervals.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    cfg_.Paths.LocalOutput = tmp_.Join("local");
    cfg_.Paths.PersistenceFile = tmp_.Join("transfer_queue.json");
    cfg_.NAS.OutputPath = tmp_.Join("share");
    cfg_.Transfer.FileSettlingDelay = 200ms;
    local_ = tmp_.Join("local/ev");
    share_ = tmp_.Join("share/ev");
  }

  std::unique_ptr<TransferService> Create() {
    ServiceOptions opts;
    opts.stats_interval = 100ms;
    opts.queue.backoff_unit = 10ms;
    opts.cleanup.drain_pause = 10ms;
    auto svc = NewTransferService(cfg_, cfg_.NAS.OutputPath, "ev",
                                  testing::FileLogger(tmp_.Join("transfer.log")), registry_, opts);
    EXPECT_TRUE(svc.has_value()) << svc.error().Message();
    return svc ? std::move(*svc) : nullptr;
  }

  // The items waiting in the queue, as its state file lists them.
  std::vector<TransferItem> Waiting(TransferService& svc) {
    EXPECT_TRUE(svc.Queue().SaveState().has_value());
    auto state = DecodeQueueState(ReadFile(cfg_.Paths.PersistenceFile));
    EXPECT_TRUE(state.has_value());
    auto items = state ? state->items : std::vector<TransferItem>{};
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.DestinationPath < b.DestinationPath; });
    return items;
  }

  TempDir tmp_;
  config::Config cfg_;
  health::Registry registry_;
  std::string local_, share_;
};

TEST_F(ServiceTest, ScanQueuesWhatIsMissingOnTheShareAndSkipsWhatIsThere) {
  WriteFile(local_ + "/720p/a.ts", "aaaa");
  WriteFile(local_ + "/720p/same.ts", "same");
  WriteFile(share_ + "/720p/same.ts", "same");
  WriteFile(local_ + "/720p/differs.TS", "local");
  WriteFile(share_ + "/720p/differs.TS", "other size");
  WriteFile(local_ + "/unknown/b.ts", "b");
  WriteFile(local_ + "/720p/index.m3u8", "#EXTM3U");
  auto svc = Create();
  ASSERT_NE(svc, nullptr);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(svc->QueueExistingFiles(local_).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("File scan completed - Queued: 3, Already transferred: 1, Scheduled for "
                     "cleanup: 1"),
            std::string::npos)
      << err;
  EXPECT_EQ(svc->Cleanup().GetPendingCount(), 1);

  auto items = Waiting(*svc);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].DestinationPath, "ev/720p/a.ts");
  // Labels come from below the event folder (the test's /tmp ends in p).
  EXPECT_EQ(items[0].Resolution, "720p");
  EXPECT_EQ(items[0].FileSize, 4);
  EXPECT_EQ(items[0].ID.rfind("transfer_existing_", 0), 0u);
  EXPECT_EQ(items[1].DestinationPath, "ev/720p/differs.TS");
  EXPECT_EQ(items[2].DestinationPath, "ev/unknown/b.ts");
  EXPECT_EQ(items[2].Resolution, "unknown");
}

// Links in the event folder are neither walked nor queued: a link to a folder
// elsewhere would otherwise have that folder's files moved and deleted.
TEST_F(ServiceTest, ScanNeverFollowsLinks) {
  WriteFile(tmp_.Join("elsewhere/keep.ts"), "not part of the event");
  WriteFile(local_ + "/720p/real.ts", "real");
  ASSERT_EQ(::symlink(tmp_.Join("elsewhere").c_str(), (local_ + "/480p").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Join("elsewhere/keep.ts").c_str(), (local_ + "/720p/link.ts").c_str()),
            0);
  auto svc = Create();
  ASSERT_NE(svc, nullptr);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(svc->QueueExistingFiles(local_).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Queued: 1, Already transferred: 0"), std::string::npos) << err;
  EXPECT_NE(err.find("Skipping " + local_ + "/720p/link.ts: not a regular file"), std::string::npos)
      << err;
  auto items = Waiting(*svc);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].DestinationPath, "ev/720p/real.ts");
}

TEST_F(ServiceTest, MovesScannedAndNewFilesCleansUpAndShutsDownInOrder) {
  WriteFile(local_ + "/720p/seg_1.ts", "one");
  auto svc = Create();
  ASSERT_NE(svc, nullptr);
  EXPECT_TRUE(registry_.TakeSnapshot().Transfer.NASConnected);
  ASSERT_TRUE(svc->QueueExistingFiles(local_).has_value());
  // The scan put the watches in place: files written from now on are seen,
  // however late the service's tasks start.
  WriteFile(local_ + "/1080p/seg_2.ts", "two");
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status started;
  std::thread run([&, ctx = ctx] { started = svc->Start(ctx); });
  WriteFile(local_ + "/1080p/seg_3.ts", "three");

  EXPECT_TRUE(Eventually([&] {
    return ReadFile(share_ + "/720p/seg_1.ts") == "one" &&
           ReadFile(share_ + "/1080p/seg_2.ts") == "two" &&
           ReadFile(share_ + "/1080p/seg_3.ts") == "three" &&
           !utils::PathExists(local_ + "/720p/seg_1.ts") &&
           !utils::PathExists(local_ + "/1080p/seg_3.ts");
  }));
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(tmp_.Join("transfer.log")).find("\"msg\":\"transfer stats\"") !=
           std::string::npos;
  }));
  cancel();
  run.join();
  ASSERT_TRUE(started.has_value());

  auto [down, release] = WithTimeout(Context::Background(), 5s);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(svc->Shutdown(down).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  release();
  size_t first = err.find("Shutting down transfer service...");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find("Transfer service shut down", first), std::string::npos) << err;
  EXPECT_TRUE(utils::PathExists(cfg_.Paths.PersistenceFile));

  std::string log = ReadFile(tmp_.Join("transfer.log"));
  EXPECT_NE(log.find("\"msg\":\"transfer stats\",\"component\":\"transfer\",\"added\":"),
            std::string::npos)
      << log;
  auto snap = registry_.TakeSnapshot().Transfer;
  EXPECT_EQ(snap.Completed, 3);
  // A local share has nothing left to use once the service is down.
  EXPECT_FALSE(snap.NASConnected);
}

// The recorder may create a resolution folder and write its first segments
// before the service's tasks run at all. The watches put in place up front
// (the download run) or by Start's own walk see them all the same.
class LateStartTest : public ServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LateStartTest, SegmentsWrittenBeforeTheWatcherRunsAreAllMoved) {
  cfg_.Cleanup.AfterTransfer = false;
  auto svc = Create();
  ASSERT_NE(svc, nullptr);
  const bool watched_up_front = GetParam();
  if (watched_up_front) svc->WatchEventFolder();
  // The first segment is held back until now: the latest the watcher could
  // have started in the old order.
  WriteFile(local_ + "/720p/seg_0.ts", "zero");
  WriteFile(local_ + "/360p/seg_0.ts", "small zero");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { (void)svc->Start(ctx); });
  WriteFile(local_ + "/720p/seg_1.ts", "one");
  WriteFile(local_ + "/1080p/seg_0.ts", "big zero");
  bool moved = Eventually([&] {
    return ReadFile(share_ + "/720p/seg_0.ts") == "zero" &&
           ReadFile(share_ + "/360p/seg_0.ts") == "small zero" &&
           ReadFile(share_ + "/720p/seg_1.ts") == "one" &&
           ReadFile(share_ + "/1080p/seg_0.ts") == "big zero";
  });
  cancel();
  run.join();
  EXPECT_TRUE(moved);
  auto stats = svc->Queue().GetStats();
  EXPECT_EQ(stats.Completed, 4);
  EXPECT_EQ(stats.Added, 4);  // each file once, however often it was seen
}

INSTANTIATE_TEST_SUITE_P(Orders, LateStartTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "WatchedUpFront" : "WatchedByStart");
                         });

TEST_F(ServiceTest, ShareThatIsTheRecordingsFolderNeverLosesTheOnlyCopy) {
  // The share path leads back to the local recordings: every file "is" on it.
  cfg_.NAS.OutputPath = cfg_.Paths.LocalOutput;
  WriteFile(local_ + "/720p/seg_1.ts", "only copy");
  auto svc = Create();
  ASSERT_NE(svc, nullptr);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(svc->QueueExistingFiles(local_).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Already transferred: 1, Scheduled for cleanup: 0"), std::string::npos) << err;
  auto [down, release] = WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(svc->Shutdown(down).has_value());
  release();
  EXPECT_EQ(ReadFile(local_ + "/720p/seg_1.ts"), "only copy");
}

TEST_F(ServiceTest, FullQueueDropsFurtherFilesAndReportsEach) {
  cfg_.Transfer.QueueSize = 1;
  cfg_.Cleanup.AfterTransfer = false;
  for (int i = 1; i <= 3; ++i) WriteFile(local_ + "/720p/seg_" + std::to_string(i) + ".ts", "x");
  auto svc = Create();
  ASSERT_NE(svc, nullptr);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(svc->QueueExistingFiles(local_).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find("Failed to queue file " + local_ + "/720p/seg_2.ts: Queue is full (max size: 1)"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("Queued: 1, Already transferred: 0, Scheduled for cleanup: 0"),
            std::string::npos);
  EXPECT_EQ(svc->Queue().GetQueueSize(), 1);
}

TEST_F(ServiceTest, ForcedCleanupPastTheDeadlineEndsShutdownEarly) {
  WriteFile(local_ + "/720p/seg_1.ts", "x");
  WriteFile(share_ + "/720p/seg_1.ts", "x");
  auto svc = Create();
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(svc->QueueExistingFiles(local_).has_value());
  ASSERT_EQ(svc->Cleanup().GetPendingCount(), 1);
  auto [down, release] = WithTimeout(Context::Background(), 0ns);
  ::testing::internal::CaptureStderr();
  auto st = svc->Shutdown(down);
  std::string err = ::testing::internal::GetCapturedStderr();
  release();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("Failed to force cleanup: ", 0), 0u) << st.error().Message();
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded));
  EXPECT_EQ(err.find("Transfer service shut down"), std::string::npos) << err;
  EXPECT_TRUE(utils::PathExists(local_ + "/720p/seg_1.ts"));
}

TEST(ExtractResolutionFromPathTest, UnknownWhenNoFolderBelowTheEventEndsInP) {
  EXPECT_EQ(extractResolutionFromPath("/data/ev", "/data/ev/720p/seg_1.ts"), "720p");
  EXPECT_EQ(extractResolutionFromPath("/tmp/ev", "/tmp/ev/unknown/seg_1.ts"), "unknown");
}

}  // namespace
}  // namespace segmill::transfer
