#include "pkg/transfer/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <thread>
#include <vector>

#include "pkg/transfer/queue.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/transfer_fixture.h"

namespace segmill::transfer {
namespace {

using namespace std::chrono_literals;
using segmill::testing::TempDir;
using segmill::testing::WriteFile;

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
  std::vector<std::pair<TransferItem, Clock::time_point>> WaitFor(size_t n, Duration limit = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
    return items_;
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

// A running watcher on <tmp>/ev with a 720p folder made before the start.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    event_dir_ = tmp_.Join("ev");
    ASSERT_EQ(::mkdir(event_dir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((event_dir_ + "/720p").c_str(), 0755), 0);
    WriteFile(event_dir_ + "/720p/old.ts", "already here");
  }
  void TearDown() override { Stop(); }

  void Run() {
    auto w = NewFileWatcher(event_dir_, collector_.Sink(), kSettle,
                            testing::FileLogger(tmp_.Join("transfer.log")), registry_);
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    watcher_ = *w;
    thread_ = std::thread([this] { result_ = watcher_->Start(run_.ctx); });
    std::this_thread::sleep_for(100ms);  // the initial walk adds the watches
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

  TempDir tmp_;
  std::string event_dir_;
  Collector collector_;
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
    std::fputs("chunk", f);
    std::fflush(f);
    last_write = Clock::now();
    std::this_thread::sleep_for(kSettle / 3);
  }
  std::fclose(f);
  auto items = collector_.WaitFor(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_GE(items[0].second - last_write, kSettle);
  const TransferItem& item = items[0].first;
  EXPECT_EQ(item.ID.rfind("transfer_", 0), 0u) << item.ID;
  EXPECT_EQ(item.SourcePath, path);
  EXPECT_EQ(item.DestinationPath, "ev/720p/seg_1.ts");
  // The first folder ending in p wins, an ancestor of the event folder included.
  std::string ancestor = extractResolution(tmp_.Join("x"));
  EXPECT_EQ(item.Resolution, ancestor.empty() ? "720p" : ancestor);
  EXPECT_EQ(item.FileSize, 20);
  EXPECT_EQ(item.Status, TransferStatus::kPending);
  // Nothing else arrives: not the second copy of this file, not old.ts.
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
  // A resolution folder that appears later is watched from then on.
  ASSERT_EQ(::mkdir((event_dir_ + "/1080p").c_str(), 0755), 0);
  std::this_thread::sleep_for(100ms);
  WriteFile(event_dir_ + "/1080p/SEG_3.TS", "abc");
  // A folder that arrives with a segment already in it: the segment is not
  // left behind for want of an event.
  WriteFile(tmp_.Join("staged/seg_4.ts"), "abcd");
  ASSERT_EQ(std::rename(tmp_.Join("staged").c_str(), (event_dir_ + "/480p").c_str()), 0);
  auto items = collector_.WaitFor(3);
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string> dests;
  for (const auto& [item, when] : items) dests.push_back(item.DestinationPath);
  std::sort(dests.begin(), dests.end());
  EXPECT_EQ(dests, (std::vector<std::string>{"ev/1080p/SEG_3.TS", "ev/480p/seg_4.ts",
                                             "ev/720p/seg_2.ts"}));
  EXPECT_EQ(collector_.WaitFor(4, 2 * kSettle).size(), 3u);
}

TEST_F(WatcherTest, RemovedFileIsNeverQueuedAndMovedOutFileIsRecordedAsFailure) {
  Run();
  WriteFile(event_dir_ + "/720p/gone.ts", "x");
  WriteFile(event_dir_ + "/720p/moved.ts", "x");
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(std::remove((event_dir_ + "/720p/gone.ts").c_str()), 0);
  ASSERT_EQ(std::rename((event_dir_ + "/720p/moved.ts").c_str(), tmp_.Join("moved.ts").c_str()), 0);
  EXPECT_EQ(collector_.WaitFor(1, 3 * kSettle).size(), 0u);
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
  for (int i = 0; i < 50 && RecentTransferErrors().empty(); ++i) std::this_thread::sleep_for(50ms);
  auto errors = RecentTransferErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], path + ": Queue is full (max size: 0)");
}

TEST_F(WatcherTest, CancellationEndsStartWithTheContextError) {
  Run();
  auto start = Clock::now();
  Stop();
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(Is(result_.error(), kCanceled));
  std::string log = segmill::testing::ReadFile(tmp_.Join("transfer.log"));
  EXPECT_NE(log.find("\"msg\":\"file watcher started\",\"component\":\"transfer\",\"dir\":\"" +
                     event_dir_ + "\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"msg\":\"file watcher shutting down\""), std::string::npos);
}

TEST(WatcherQueueTest, FullQueueRefusesWithItsOwnError) {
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
      event_dir, [q](const TransferItem& item) { return q->Add(item); }, 100ms, logger, registry);
  ASSERT_TRUE(w.has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, w = *w] { (void)w->Start(ctx); });
  std::this_thread::sleep_for(100ms);
  WriteFile(event_dir + "/a.ts", "1");
  WriteFile(event_dir + "/b.ts", "2");
  for (int i = 0;
       i < 50 && q->GetQueueSize() + registry.TakeSnapshot().Transfer.RecentErrors.size() < 2;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  cancel();
  t.join();
  EXPECT_EQ(q->GetQueueSize(), 1);
  std::string log = segmill::testing::ReadFile(tmp.Join("transfer.log"));
  EXPECT_NE(log.find("\"msg\":\"failed to add file to queue\""), std::string::npos) << log;
  EXPECT_NE(log.find("Queue is full (max size: 1)"), std::string::npos) << log;
}

struct ResolutionCase {
  std::string path;
  std::string want;
};

class ExtractResolutionTest : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(ExtractResolutionTest, FirstFolderEndingInP) {
  EXPECT_EQ(extractResolution(GetParam().path), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ExtractResolutionTest,
    ::testing::Values(ResolutionCase{"/data/ev/720p/seg_1.ts", "720p"},
                      ResolutionCase{"/data/ev/unknown/seg_1.ts", ""},
                      ResolutionCase{"/tmp/ev/1080p/seg_1.ts", "tmp"},  // ancestors come first
                      ResolutionCase{"/data/ev/720P/seg_1.ts", ""},     // only a lower-case p
                      ResolutionCase{"seg_1.ts", ""}, ResolutionCase{"/a/480p/", "480p"}));

}  // namespace
}  // namespace segmill::transfer
