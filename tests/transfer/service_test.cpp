#include "pkg/transfer/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "pkg/archive/recording_playlist.h"
#include "pkg/transfer/state_file.h"
#include "pkg/utils/files.h"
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
    ::mkdir(cfg_.NAS.OutputPath.c_str(), 0755);
  }

  std::unique_ptr<TransferService> Create(Duration publish_interval = 50ms) {
    ServiceOptions opts;
    opts.stats_interval = 100ms;
    opts.publisher.min_interval = publish_interval;
    opts.queue.backoff_unit = 10ms;
    opts.cleanup.drain_pause = 10ms;
    opts.probe_interval = 50ms;
    opts.rescan_interval = 300ms;
    opts.backlog_check = 20ms;
    auto svc = NewTransferService(cfg_, cfg_.NAS.OutputPath, "ev",
                                  testing::FileLogger(tmp_.Join("transfer.log")), registry_, opts);
    EXPECT_TRUE(svc.has_value()) << svc.error().Message();
    return svc ? std::move(*svc) : nullptr;
  }

  // The items waiting in the queue, as its state file lists them.
  std::vector<TransferItem> Waiting(TransferService& svc) {
    EXPECT_TRUE(svc.Queue().SaveState().has_value());
    auto state = DecodeQueueState(ReadFile(cfg_.GetQueueStatePath("ev")));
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
  WriteFile(local_ + "/720p/init.mp4", "init");
  WriteFile(local_ + "/720p/.c.m4s", "hidden");
  auto svc = Create();
  ASSERT_NE(svc, nullptr);
  ::testing::internal::CaptureStderr();
  svc->QueueExistingFiles(local_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("File scan completed - Queued: 4, Already transferred: 1, Scheduled for "
                     "cleanup: 1"),
            std::string::npos)
      << err;
  EXPECT_EQ(svc->Cleanup().GetPendingCount(), 1);

  auto items = Waiting(*svc);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].DestinationPath, "ev/720p/a.ts");
  // Labels come from below the event folder (the test's /tmp ends in p).
  EXPECT_EQ(items[0].Resolution, "720p");
  EXPECT_EQ(items[0].FileSize, 4);
  EXPECT_EQ(items[0].ID.rfind("transfer_existing_", 0), 0u);
  EXPECT_EQ(items[1].DestinationPath, "ev/720p/differs.TS");
  EXPECT_EQ(items[2].DestinationPath, "ev/720p/init.mp4");
  EXPECT_EQ(items[3].DestinationPath, "ev/unknown/b.ts");
  EXPECT_EQ(items[3].Resolution, "unknown");
}

// Links in the event folder are neither walked nor queued: a link to a folder
// elsewhere would otherwise have that folder's files moved and deleted.
TEST_F(ServiceTest, ScanNeverFollowsLinks) {
  WriteFile(tmp_.Join("elsewhere/keep.ts"), "not part of the event");
  WriteFile(tmp_.Join("elsewhere/recording.m3u8"),
            archive::RenderRecordingPlaylist({{0, 1, "keep.ts"}}, true));
  WriteFile(share_ + "/480p/keep.ts", "not part of the event");
  WriteFile(local_ + "/720p/real.ts", "real");
  ASSERT_EQ(::symlink(tmp_.Join("elsewhere").c_str(), (local_ + "/480p").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Join("elsewhere/keep.ts").c_str(), (local_ + "/720p/link.ts").c_str()),
            0);
  auto svc = Create();
  ASSERT_NE(svc, nullptr);
  ::testing::internal::CaptureStderr();
  svc->QueueExistingFiles(local_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Queued: 1, Already transferred: 0"), std::string::npos) << err;
  EXPECT_NE(err.find("Skipping " + local_ + "/720p/link.ts: not a regular file"), std::string::npos)
      << err;
  auto items = Waiting(*svc);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].DestinationPath, "ev/720p/real.ts");
  // Nor is a playlist behind the link published, even for a file that is there.
  EXPECT_FALSE(utils::PathExists(share_ + "/480p/recording.m3u8"));
}

TEST_F(ServiceTest, MovesScannedAndNewFilesCleansUpAndShutsDownInOrder) {
  WriteFile(local_ + "/720p/seg_1.ts", "one");
  auto svc = Create();
  ASSERT_NE(svc, nullptr);
  EXPECT_TRUE(registry_.TakeSnapshot().Transfer.NASConnected);
  svc->QueueExistingFiles(local_);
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
  EXPECT_TRUE(utils::PathExists(cfg_.GetQueueStatePath("ev")));
  EXPECT_FALSE(utils::PathExists(cfg_.Paths.PersistenceFile));  // no queue shared by events

  std::string log = ReadFile(tmp_.Join("transfer.log"));
  EXPECT_NE(log.find("\"msg\":\"transfer stats\",\"component\":\"transfer\",\"added\":"),
            std::string::npos)
      << log;
  auto snap = registry_.TakeSnapshot().Transfer;
  EXPECT_EQ(snap.Completed, 3);
  // A local share has nothing left to use once the service is down.
  EXPECT_FALSE(snap.NASConnected);
}

// A share gone long enough for a copy to use up its attempts: the file stays
// local, the share shows as down, and once the share answers the copy is
// offered again; the backlog is announced empty only then.
TEST_F(ServiceTest, ACopyGivenUpIsOfferedAgainOnceTheShareAnswers) {
  WriteFile(local_ + "/720p/seg_0.ts", "zero");
  auto svc = Create();
  ASSERT_NE(svc, nullptr);
  const std::string root = cfg_.NAS.OutputPath;
  ASSERT_EQ(::rename(root.c_str(), (root + "-away").c_str()), 0);
  ::testing::internal::CaptureStderr();
  svc->QueueExistingFiles(local_);
  svc->AnnounceEmptyBacklog();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { (void)svc->Start(ctx); });

  EXPECT_TRUE(Eventually([&] { return registry_.TakeSnapshot().Transfer.Failed == 1; }));
  EXPECT_FALSE(registry_.TakeSnapshot().Transfer.NASConnected);
  EXPECT_EQ(ReadFile(local_ + "/720p/seg_0.ts"), "zero");
  EXPECT_FALSE(utils::PathExists(root)) << "the share's root was made";
  ASSERT_EQ(::rename((root + "-away").c_str(), root.c_str()), 0);

  EXPECT_TRUE(Eventually([&] {
    return ReadFile(share_ + "/720p/seg_0.ts") == "zero" &&
           !utils::PathExists(local_ + "/720p/seg_0.ts");
  }));
  EXPECT_TRUE(registry_.TakeSnapshot().Transfer.NASConnected);
  EXPECT_TRUE(Eventually([&] {
    // Read without ending the capture: the service is still writing.
    return ReadFile(tmp_.Join("transfer.log")).find("share answers, rescanning event folder") !=
           std::string::npos;
  }));
  cancel();
  run.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  const size_t offered = err.find("The share answers: offering again the segments of ev");
  EXPECT_NE(offered, std::string::npos) << err;
  EXPECT_EQ(err.find("every segment of ev is on the share"),
            err.find("every segment of ev is on the share", offered))
      << "announced before the segment was on the share:\n"
      << err;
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
  svc->QueueExistingFiles(local_);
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
  svc->QueueExistingFiles(local_);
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
  svc->QueueExistingFiles(local_);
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

// A segment's bytes; each of its own size, so a half-made copy never passes.
std::string Content(int i) { return std::string(4000 + static_cast<size_t>(i), 'a' + (i % 26)); }

// The recorder's way of writing: segments renamed into place, then listed in
// the variant's playlist. While the transfer moves them, the share's playlist
// and index name only what is already complete there, and once everything is
// moved the share's playlist is the local one, finished.
TEST_F(ServiceTest, SharePlaylistsNeverNameAMissingFileAndEndComplete) {
  constexpr int kSegments = 12;
  auto svc = Create();
  ASSERT_NE(svc, nullptr);
  svc->WatchEventFolder();
  ASSERT_TRUE(archive::WriteEventIndex(
      local_, {{"720p", 1280000, "1280x720"}, {"360p", 640000, "640x360"}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { (void)svc->Start(ctx); });

  // Reads the share over and over while it changes.
  std::atomic<bool> stop{false};
  std::vector<std::string> faults;
  size_t versions = 0;
  std::thread check([&] {
    std::string last;
    while (!stop.load()) {
      std::string text = ReadFile(share_ + "/720p/recording.m3u8");
      if (!text.empty() && text != last) {
        ++versions;
        last = text;
        auto contents = archive::ParseRecordingPlaylist(text);
        if (!contents) faults.push_back("unreadable: " + text);
        for (const auto& s :
             contents ? contents->segments : std::vector<archive::RecordedSegment>{}) {
          if (ReadFile(share_ + "/720p/" + s.file) != Content(static_cast<int>(s.sequence))) {
            faults.push_back("listed before it was complete: " + s.file);
          }
        }
      }
      std::string index = ReadFile(share_ + "/index.m3u8");
      auto variants = archive::ReadEventIndex(index);
      for (const auto& v : variants ? *variants : std::vector<archive::IndexedVariant>{}) {
        if (!utils::PathExists(share_ + "/" + v.label + "/recording.m3u8")) {
          faults.push_back("index names " + v.label);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  ASSERT_TRUE(utils::EnsureDir(local_ + "/720p"));
  archive::RecordingPlaylist playlist(local_ + "/720p",
                                      testing::FileLogger(tmp_.Join("recorder.log")),
                                      {.min_interval = Duration::zero()});
  auto record = [&](int i) {
    std::string name = "seg_" + std::to_string(i) + ".ts";
    ASSERT_TRUE(utils::ReplaceFile(local_ + "/720p/" + name, Content(i)));
    playlist.Add({static_cast<uint64_t>(i), 2.0, name});
  };
  for (int i = 0; i < kSegments / 2; ++i) record(i);
  // The rest come once the share lists the first ones.
  EXPECT_TRUE(Eventually([&] { return utils::PathExists(share_ + "/720p/recording.m3u8"); }));
  for (int i = kSegments / 2; i < kSegments; ++i) record(i);
  playlist.Close();
  const std::string local_text = ReadFile(playlist.Path());
  bool complete =
      Eventually([&] { return ReadFile(share_ + "/720p/recording.m3u8") == local_text; });
  stop = true;
  check.join();
  cancel();
  run.join();
  auto [down, release] = WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(svc->Shutdown(down).has_value());
  release();

  EXPECT_TRUE(complete) << ReadFile(share_ + "/720p/recording.m3u8");
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_GE(versions, 2u);
  EXPECT_EQ(ReadFile(share_ + "/index.m3u8"),
            archive::RenderEventIndex({{"720p", 1280000, "1280x720"}}));
  // Only the segments were queued; the local playlists stay for the recorder.
  EXPECT_EQ(svc->Queue().GetStats().Completed, kSegments);
  EXPECT_EQ(ReadFile(local_ + "/720p/recording.m3u8"), local_text);
  EXPECT_TRUE(utils::PathExists(local_ + "/index.m3u8"));
}

// An earlier recording: part of it was moved before (local copies cleaned
// away), part is still local. The scan publishes what the share holds at
// once; the shutdown publishes the whole once it is moved, even when the
// run's own publishing is held back.
TEST_F(ServiceTest, EarlierRecordingIsPublishedAtTheScanAndFinishedAtShutdown) {
  std::vector<archive::RecordedSegment> recorded;
  for (int i = 0; i < 4; ++i) {
    std::string name = "seg_" + std::to_string(i) + ".ts";
    recorded.push_back({static_cast<uint64_t>(i), 2.0, name});
    WriteFile((i < 2 ? share_ : local_) + "/720p/" + name, Content(i));
  }
  const std::string local_text = archive::RenderRecordingPlaylist(recorded, true);
  WriteFile(local_ + "/720p/recording.m3u8", local_text);
  ASSERT_TRUE(archive::WriteEventIndex(local_, {{"720p", 1280000, "1280x720"}}));
  WriteFile(local_ + "/720p/.recording.m3u8.tmp", "#EXTM3U\nhalf writ");
  auto svc = Create(std::chrono::hours(1));
  ASSERT_NE(svc, nullptr);
  ::testing::internal::CaptureStderr();
  svc->QueueExistingFiles(local_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Queued: 2, Already transferred: 0"), std::string::npos) << err;

  auto shared = archive::ParseRecordingPlaylist(ReadFile(share_ + "/720p/recording.m3u8"));
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->segments.size(), 2u);
  EXPECT_EQ(shared->segments[1].file, "seg_1.ts");
  EXPECT_FALSE(shared->closed);
  EXPECT_EQ(ReadFile(share_ + "/index.m3u8"), ReadFile(local_ + "/index.m3u8"));

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { (void)svc->Start(ctx); });
  bool moved = Eventually([&] { return svc->Queue().GetStats().Completed == 2; });
  cancel();
  run.join();
  EXPECT_TRUE(moved);
  auto [down, release] = WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(svc->Shutdown(down).has_value());
  release();
  EXPECT_EQ(ReadFile(share_ + "/720p/recording.m3u8"), local_text);
  EXPECT_FALSE(utils::PathExists(share_ + "/720p/.recording.m3u8.tmp"));
  EXPECT_EQ(ReadFile(local_ + "/720p/recording.m3u8"), local_text);
}

TEST(ExtractResolutionFromPathTest, UnknownWhenNoFolderBelowTheEventEndsInP) {
  EXPECT_EQ(extractResolutionFromPath("/data/ev", "/data/ev/720p/seg_1.ts"), "720p");
  EXPECT_EQ(extractResolutionFromPath("/tmp/ev", "/tmp/ev/unknown/seg_1.ts"), "unknown");
}

}  // namespace
}  // namespace segmill::transfer
