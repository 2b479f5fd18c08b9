#include "pkg/transfer/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <vector>

#include "pkg/transfer/queue.h"
#include "pkg/utils/paths.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/transfer_fixture.h"

namespace segmill::transfer {
namespace {

using namespace std::chrono_literals;
using segmill::testing::TempDir;
using segmill::testing::WriteFile;
using testing::Eventually;

constexpr Duration kSettle = 300ms;

// Records what the watcher hands on; can be told to refuse.
class Collector {
 public:
  ItemSink Sink() {
    return [this](const TransferItem& item) -> Status {
      std::lock_guard lock(mu_);
      if (refuse_) return Fail("Queue is full (max size: 0)");
      items_.push_back({item, Clock::now()});
      cv_.notify_all();
      return Ok();
    };
  }
  // Waits until `n` items arrived (bounded); returns what arrived.
  std::vector<std::pair<TransferItem, Clock::time_point>> WaitFor(size_t n, Duration limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
    return items_;
  }
  std::vector<std::string> Destinations() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [item, when] : items_) out.push_back(item.DestinationPath);
    std::sort(out.begin(), out.end());
    return out;
  }
  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<TransferItem, Clock::time_point>> items_;
  bool refuse_ = false;
};

// A watcher on <tmp>/ev, whose 720p folder and old.ts exist before it starts.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    event_dir_ = tmp_.Join("ev");
    ASSERT_EQ(::mkdir(event_dir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((event_dir_ + "/720p").c_str(), 0755), 0);
    WriteFile(event_dir_ + "/720p/old.ts", "already here");
  }
  void TearDown() override { Stop(); }

  // The watches go in on this thread, so the test may write at once.
  void Run(ExistingFiles existing = ExistingFiles::kLeave, Duration settle = kSettle) {
    auto w = NewFileWatcher(event_dir_, collector_.Sink(), settle,
                            testing::FileLogger(tmp_.Join("transfer.log")), registry_,
                            [this](const std::string& path) {
                              std::lock_guard lock(playlists_mu_);
                              playlists_.push_back(path);
                            });
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    watcher_ = *w;
    watcher_->AddWatches(existing);
    thread_ = std::thread([this] { result_ = watcher_->Start(run_.ctx); });
  }
  void Stop() {
    run_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> RecentTransferErrors() {
    std::vector<std::string> out;
    for (const auto& e : registry_.TakeSnapshot().Transfer.RecentErrors) out.push_back(e.Message);
    return out;
  }

  std::vector<std::string> Playlists() {
    std::lock_guard lock(playlists_mu_);
    return playlists_;
  }

  TempDir tmp_;
  std::string event_dir_;
  Collector collector_;
  std::mutex playlists_mu_;
  std::vector<std::string> playlists_;  // what the playlist sink was given
  health::Registry registry_;
  CancelableContext run_ = WithCancel(Context::Background());
  std::shared_ptr<FileWatcher> watcher_;
  std::thread thread_;
  Status result_;
};

TEST_F(WatcherTest, FileWrittenInChunksIsQueuedOnceAfterItSettles) {
  Run();
  const std::string path = event_dir_ + "/720p/seg_1.ts";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  Clock::time_point last_write;
  for (int i = 0; i < 4; ++i) {
    last_write = Clock::now();
    std::fputs("chunk", f);
    std::fflush(f);
  }
  std::fclose(f);
  auto items = collector_.WaitFor(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_GE(items[0].second - last_write, kSettle);
  const TransferItem& item = items[0].first;
  EXPECT_EQ(item.ID.rfind("transfer_", 0), 0u) << item.ID;
  EXPECT_EQ(item.SourcePath, path);
  EXPECT_EQ(item.DestinationPath, "ev/720p/seg_1.ts");
  // The label comes from below the event folder, whatever the folders above
  // it are called (/tmp ends in p).
  EXPECT_EQ(item.Resolution, "720p");
  EXPECT_EQ(item.FileSize, 20);
  EXPECT_EQ(item.Status, TransferStatus::kPending);
  // Nothing else arrives: not a second item for this file, not old.ts.
  EXPECT_EQ(collector_.WaitFor(2, 2 * kSettle).size(), 1u);
  EXPECT_EQ(watcher_->PendingCount(), 0u);
}

TEST_F(WatcherTest, RenamedIntoPlaceAndNewFoldersAreSeenHiddenAndOtherNamesAreNot) {
  Run();
  // The recorder's way: hidden temporary name, then a rename into place.
  WriteFile(event_dir_ + "/720p/.seg_2.ts.part-1-1", "data");
  ASSERT_EQ(std::rename((event_dir_ + "/720p/.seg_2.ts.part-1-1").c_str(),
                        (event_dir_ + "/720p/seg_2.ts").c_str()),
            0);
  WriteFile(event_dir_ + "/720p/.hidden.ts", "x");
  WriteFile(event_dir_ + "/720p/index.m3u8", "x");
  // A resolution folder that appears later, with a file written into it at
  // once: whether the file beats the folder's watch or not, it is seen.
  ASSERT_EQ(::mkdir((event_dir_ + "/1080p").c_str(), 0755), 0);
  WriteFile(event_dir_ + "/1080p/SEG_3.TS", "abc");
  // A folder that arrives with a segment already in it.
  WriteFile(tmp_.Join("staged/seg_4.ts"), "abcd");
  ASSERT_EQ(std::rename(tmp_.Join("staged").c_str(), (event_dir_ + "/480p").c_str()), 0);
  // Fragmented MP4: an init section and a fragment, the recorder's way too.
  WriteFile(event_dir_ + "/720p/.init.mp4.part-1-1", "init");
  ASSERT_EQ(std::rename((event_dir_ + "/720p/.init.mp4.part-1-1").c_str(),
                        (event_dir_ + "/720p/init.mp4").c_str()),
            0);
  WriteFile(event_dir_ + "/720p/frag_5.m4s", "frag");
  ASSERT_EQ(collector_.WaitFor(5).size(), 5u);
  EXPECT_EQ(collector_.Destinations(),
            (std::vector<std::string>{"ev/1080p/SEG_3.TS", "ev/480p/seg_4.ts", "ev/720p/frag_5.m4s",
                                      "ev/720p/init.mp4", "ev/720p/seg_2.ts"}));
  EXPECT_EQ(collector_.WaitFor(6, 2 * kSettle).size(), 5u);
}

// Playlists are renamed into place whole: each change goes to the playlist
// sink at once, and none is ever queued for a copy.
TEST_F(WatcherTest, PlaylistsGoToThePlaylistSinkAndAreNeverQueued) {
  const std::string variant = event_dir_ + "/720p/recording.m3u8";
  const std::string index = event_dir_ + "/index.m3u8";
  WriteFile(variant, "#EXTM3U\n");
  Run(ExistingFiles::kSchedule);
  ASSERT_TRUE(Eventually([&] { return Playlists() == std::vector<std::string>{variant}; }));
  for (const std::string& path : {variant, index}) {
    const std::string temporary = utils::DirName(path) + "/." + utils::BaseName(path) + ".tmp";
    WriteFile(temporary, "#EXTM3U\n");
    ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
  }
  ASSERT_TRUE(Eventually([&] { return Playlists().size() >= 3; }));
  for (const std::string& path : Playlists()) {
    EXPECT_TRUE(path == variant || path == index) << path;
  }
  EXPECT_EQ(Playlists().back(), index);
  // Only the segment already there was queued.
  EXPECT_EQ(collector_.WaitFor(2, 2 * kSettle).size(), 1u);
  EXPECT_EQ(collector_.Destinations(), std::vector<std::string>{"ev/720p/old.ts"});
}

// Files already in a folder when its watch is added are scheduled, since no
// event will ever report them; links are neither watched, walked nor queued.
TEST_F(WatcherTest, ExistingFilesAreScheduledAndLinksAreNeverFollowed) {
  WriteFile(tmp_.Join("outside/secret.ts"), "not ours");
  ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), (event_dir_ + "/linked").c_str()), 0);
  ASSERT_EQ(
      ::symlink(tmp_.Join("outside/secret.ts").c_str(), (event_dir_ + "/720p/link.ts").c_str()), 0);
  Run(ExistingFiles::kSchedule);
  ASSERT_EQ(collector_.WaitFor(1).size(), 1u);
  // Changes behind links after the start go unnoticed too.
  ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), (event_dir_ + "/1080p").c_str()), 0);
  WriteFile(tmp_.Join("outside/later.ts"), "x");
  WriteFile(event_dir_ + "/720p/new.ts", "x");
  ASSERT_EQ(collector_.WaitFor(2).size(), 2u);
  EXPECT_EQ(collector_.WaitFor(3, 2 * kSettle).size(), 2u);
  EXPECT_EQ(collector_.Destinations(),
            (std::vector<std::string>{"ev/720p/new.ts", "ev/720p/old.ts"}));
}

TEST_F(WatcherTest, RemovedFileIsNeverQueuedAndMovedOutFileIsRecordedAsFailure) {
  Run();
  WriteFile(event_dir_ + "/720p/gone.ts", "x");
  WriteFile(event_dir_ + "/720p/moved.ts", "x");
  ASSERT_TRUE(Eventually([&] { return watcher_->PendingCount() == 2; }));
  ASSERT_EQ(std::remove((event_dir_ + "/720p/gone.ts").c_str()), 0);
  ASSERT_EQ(std::rename((event_dir_ + "/720p/moved.ts").c_str(), tmp_.Join("moved.ts").c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return !RecentTransferErrors().empty(); }));
  EXPECT_EQ(collector_.WaitFor(1, kSettle).size(), 0u);
  auto errors = RecentTransferErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(event_dir_ + "/720p/moved.ts: stat"), std::string::npos) << errors[0];
  std::string log = segmill::testing::ReadFile(tmp_.Join("transfer.log"));
  EXPECT_NE(log.find("\"msg\":\"failed to stat file\""), std::string::npos) << log;
  EXPECT_EQ(log.find("gone.ts"), std::string::npos) << log;
}

TEST_F(WatcherTest, RefusedItemIsDroppedAndReportedAndWriteAfterFiringQueuesAgain) {
  Run();
  const std::string path = event_dir_ + "/720p/seg_9.ts";
  WriteFile(path, "x");
  auto first = collector_.WaitFor(1);
  ASSERT_EQ(first.size(), 1u);
  WriteFile(path, "xy");  // after the timer fired: a second item with a new identifier
  auto second = collector_.WaitFor(2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[1].first.ID, second[0].first.ID);
  EXPECT_EQ(second[1].first.FileSize, 2);

  collector_.Refuse();
  WriteFile(path, "xyz");
  ASSERT_TRUE(Eventually([&] { return !RecentTransferErrors().empty(); }));
  auto errors = RecentTransferErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], path + ": Queue is full (max size: 0)");
}

// Files still settling when the watcher stops are handed on at once, so they
// are in the queue before its state is saved at shutdown.
TEST_F(WatcherTest, StoppingHandsOnTheFilesStillSettling) {
  Run(ExistingFiles::kLeave, 1h);
  WriteFile(event_dir_ + "/720p/seg_5.ts", "five");
  ASSERT_TRUE(Eventually([&] { return watcher_->PendingCount() == 1; }));
  auto start = Clock::now();
  Stop();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(Is(result_.error(), kCanceled));
  EXPECT_EQ(collector_.Destinations(), (std::vector<std::string>{"ev/720p/seg_5.ts"}));
  EXPECT_EQ(watcher_->PendingCount(), 0u);
  std::string log = segmill::testing::ReadFile(tmp_.Join("transfer.log"));
  EXPECT_NE(log.find("\"msg\":\"file watcher started\",\"component\":\"transfer\",\"dir\":\"" +
                     event_dir_ + "\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"msg\":\"file watcher shutting down\""), std::string::npos);
}

// The real queue behind the watcher: a full queue refuses with its own error,
// and a file the queue already holds is not added a second time.
TEST(WatcherQueueTest, FullQueueRefusesAndAFileSeenTwiceIsQueuedOnce) {
  TempDir tmp;
  const std::string event_dir = tmp.Join("ev");
  ASSERT_EQ(::mkdir(event_dir.c_str(), 0755), 0);
  health::Registry registry;
  auto logger = testing::FileLogger(tmp.Join("transfer.log"));
  auto nas = std::make_shared<nas::NASService>(nas::NASConfig{.Path = tmp.Join("share")});
  auto queue = NewTransferQueue(
      QueueConfig{.WorkerCount = 0, .PersistencePath = tmp.Join("q.json"), .MaxQueueSize = 1}, nas,
      nullptr, logger, registry);
  ASSERT_TRUE(queue.has_value());
  auto q = *queue;
  auto w = NewFileWatcher(
      event_dir, [q](const TransferItem& item) { return q->Add(item); }, 50ms, logger, registry);
  ASSERT_TRUE(w.has_value());
  (*w)->AddWatches(ExistingFiles::kLeave);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, w = *w] { (void)w->Start(ctx); });
  ::testing::internal::CaptureStderr();
  WriteFile(event_dir + "/a.ts", "1");
  ASSERT_TRUE(Eventually([&] { return q->GetQueueSize() == 1; }));
  WriteFile(event_dir + "/a.ts", "11");  // seen again while it waits
  WriteFile(event_dir + "/b.ts", "2");
  bool settled = Eventually([&] {
    return !registry.TakeSnapshot().Transfer.RecentErrors.empty() && (*w)->PendingCount() == 0;
  });
  cancel();
  t.join();
  std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(settled);
  EXPECT_EQ(q->GetQueueSize(), 1);
  EXPECT_EQ(q->GetStats().Added, 1);
  // Refused by the queue and dropped by the watcher: both report it. The file
  // seen twice is no error at all.
  auto errors = registry.TakeSnapshot().Transfer.RecentErrors;
  ASSERT_FALSE(errors.empty());
  for (const auto& e : errors) {
    EXPECT_EQ(e.Message, event_dir + "/b.ts: Queue is full (max size: 1)");
  }
  EXPECT_NE(console.find("File already in the transfer queue: " + event_dir + "/a.ts"),
            std::string::npos)
      << console;
  std::string log = segmill::testing::ReadFile(tmp.Join("transfer.log"));
  EXPECT_NE(log.find("\"msg\":\"failed to add file to queue\""), std::string::npos) << log;
  EXPECT_NE(log.find("Queue is full (max size: 1)"), std::string::npos) << log;
}

struct ResolutionCase {
  std::string event_dir;
  std::string path;
  std::string want;
};

class ExtractResolutionTest : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(ExtractResolutionTest, TheVariantFolderTheFileSitsIn) {
  EXPECT_EQ(extractResolution(GetParam().event_dir, GetParam().path), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ExtractResolutionTest,
    ::testing::Values(ResolutionCase{"/data/ev", "/data/ev/720p/seg_1.ts", "720p"},
                      ResolutionCase{"/tmp/ev", "/tmp/ev/1080p/seg_1.ts", "1080p"},
                      ResolutionCase{"/app/ev", "/app/ev/seg_1.ts", ""},
                      ResolutionCase{"/tmp/ev", "/tmp/ev/unknown/seg_1.ts", "unknown"},
                      ResolutionCase{"/tmp/ev", "/tmp/ev/720p-1500k/seg_1.ts", "720p-1500k"},
                      ResolutionCase{"/tmp/ev", "/tmp/ev/audio_a_en/seg_1.aac", "audio_a_en"},
                      ResolutionCase{"/data/ev/", "/data//ev/sub/480p/seg.ts", ""},
                      ResolutionCase{"/data/ev", "/elsewhere/720p/seg_1.ts", ""}),
    segmill::testing::NameBy([](const ResolutionCase& c) { return c.path; }));

}  // namespace
}  // namespace segmill::transfer
