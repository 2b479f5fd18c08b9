/*
 * Drives the transfer queue with its workers running: limits, dispatch order, retries,
 * cancellation, files found on the share, cleanup and timed saves. Typically a test fills a queue
 * from Make, lets RunUntil run it on a second thread until a condition holds, then judges by
 * console text, log, counters and files. RunUntil cancels and joins before it returns, so later
 * checks see a queue at rest with unfinished items back in it. Console capture starts before the
 * first Add and is read after the run, so that it covers the workers' output. Two tests call
 * TransferFile directly to look at a single attempt.
 */
#include "pkg/transfer/queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/transfer/nas.h"
#include "pkg/transfer/state_file.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/transfer_fixture.h"

namespace segmill::transfer {
namespace {

using segmill::testing::Exists;
using segmill::testing::ReadFile;
using segmill::testing::TempDir;
using segmill::testing::WriteFile;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::At;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Item;
using ::testing::Not;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// The console lines that contain `needle`, without their date prefix.
std::vector<std::string> Lines(const std::string& console, const std::string& needle) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < console.size()) {
    size_t end = console.find('\n', start);
    // A last line without a newline runs to the end of the text; `start` then passes the size and
    // the loop stops.
    if (end == std::string::npos) end = console.size();
    std::string line = console.substr(start, end - start);
    // The first 20 characters are the date prefix. Lines no longer than that have no message and
    // are left out, which also keeps substr in range.
    if (line.find(needle) != std::string::npos && line.size() > 20) out.push_back(line.substr(20));
    start = end + 1;
  }
  return out;
}

// Growing an empty file with ftruncate gives it its full length, reading as zeros, without writing
// the data, so a large source costs next to no time to make.
std::string MakeSparse(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

// A copy of this source that reads a byte at a time takes far longer than any
// test waits, so the test decides when it ends.
constexpr int64_t kSlowSize = int64_t{16} << 20;

class QueueTest : public ::testing::Test {
 protected:
  // Runs after the member initializers below, so both paths are already set.
  QueueTest() {
    ::mkdir(local_.c_str(), 0755);
    ::mkdir(share_.c_str(), 0755);
  }

  // The share; `slow` copies one byte per read and write.
  std::shared_ptr<nas::NASService> Share(const std::string& path, Duration timeout = seconds(10),
                                         bool slow = false) {
    nas::NASConfig config{.Path = path, .Timeout = timeout, .VerifySize = true};
    nas::NASOptions options;
    // One byte per step turns a source of kSlowSize into 16,777,216 reads and as many writes,
    // which leaves plenty of time to interrupt the copy.
    if (slow) options.copy_chunk = 1;
    return std::make_shared<nas::NASService>(config, options);
  }

  // The hour between saves keeps timed saves out of tests that do not ask for them. Pauses are the
  // square of the attempt number times the unit: 5 ms gives 20 ms before attempt 2 and 45 ms
  // before attempt 3, while a unit of 10 s makes the first pause 40 s.
  static QueueOptions Fast(Duration backoff_unit = milliseconds(5)) {
    return {.save_interval = std::chrono::hours(1), .backoff_unit = backoff_unit};
  }

  std::shared_ptr<TransferQueue> Make(int64_t workers, int64_t max = 100,
                                      std::shared_ptr<nas::NASService> share = nullptr,
                                      QueueOptions options = Fast()) {
    // Queues from here share the fixture's state path, log, registry and cleanup service, which is
    // how tests see their side effects. A second Make in one test would load whatever the first
    // queue had saved.
    QueueConfig config{
        .WorkerCount = workers, .PersistencePath = state_, .MaxQueueSize = max, .BatchSize = 1000};
    auto q = NewTransferQueue(config, share ? share : Share(share_), cleanup_,
                              testing::FileLogger(log_), registry_, options);
    EXPECT_TRUE(q) << q.error().Message();
    return *q;
  }

  // Runs the queue until `done` holds (or 20 s pass), then cancels it and
  // waits for it to return.
  template <typename Pred>
  bool RunUntil(TransferQueue& q, Pred done) {
    auto run = WithCancel(Context::Background());
    // ProcessQueue blocks until its context is cancelled and then reports kCanceled, so it needs a
    // thread of its own while the condition is polled here.
    std::thread dispatcher([&] { EXPECT_TRUE(Is(q.ProcessQueue(run.ctx).error(), kCanceled)); });
    bool met = testing::Eventually(done);
    // Has to come before the join, which would otherwise wait for a run that does not end. It is
    // also reached when the condition was not met in time, so a failing test still stops its
    // workers.
    run.cancel();
    dispatcher.join();
    return met;
  }

  // How often `needle` appears in the structured log so far.
  size_t Logged(const std::string& needle) { return Count(ReadFile(log_), needle); }

  std::string Local(const std::string& name, size_t size) {
    std::string path = local_ + "/" + name;
    WriteFile(path, std::string(size, 'x'));
    return path;
  }

  std::vector<std::string> TransferErrors() {
    std::vector<std::string> out;
    for (const auto& e : registry_.TakeSnapshot().Transfer.RecentErrors) out.push_back(e.Message);
    return out;
  }

  // Declared first because the paths below are built from it; cleanup_ comes last because its
  // logger needs log_.
  TempDir dir_;
  std::string local_ = dir_.Join("local");
  std::string share_ = dir_.Join("share");
  std::string state_ = dir_.Join("transfer_queue.json");
  std::string log_ = dir_.Join("transfer.log");
  health::Registry registry_;
  // The tests read only its pending count, to see whether a finished transfer handed its source
  // over for deletion.
  std::shared_ptr<CleanupService> cleanup_ =
      *NewCleanupService({.Enabled = true,
                          .RetentionPeriod = Duration::zero(),
                          .BatchSize = 1000,
                          .CheckInterval = std::chrono::hours(1)},
                         testing::FileLogger(log_));
};

TEST_F(QueueTest, CreationRefusesInvalidSettings) {
  struct Case {
    int64_t workers, max;
    const char* want;
  } cases[] = {
      {-1, 10, "invalid transfer queue settings: WorkerCount is -1, must not be negative"},
      {2, 0, "invalid transfer queue settings: MaxQueueSize is 0, must be positive"},
      {2, -5, "invalid transfer queue settings: MaxQueueSize is -5, must be positive"},
  };
  // The two limits treat zero differently: MaxQueueSize must be at least 1, whereas WorkerCount
  // may be 0, as the queue below shows.
  for (const auto& c : cases) {
    auto q = NewTransferQueue({.WorkerCount = c.workers,
                               .PersistencePath = state_,
                               .MaxQueueSize = c.max,
                               .BatchSize = 0},
                              Share(share_), cleanup_, testing::FileLogger(log_), registry_);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Message(), c.want);
  }
  auto no_workers = Make(0);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(no_workers->Add(Item("/a.ts", "ev/a.ts", At("2025-03-03T10:00:00Z"))));
  // The condition holds at once, so this is a bare start and stop. Without workers the item stays
  // where it was.
  EXPECT_TRUE(RunUntil(*no_workers, [] { return true; }));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(no_workers->GetQueueSize(), 1);
}

TEST_F(QueueTest, FullQueueRefusesTheItemAndReportsItOnce) {
  auto q = Make(2, 100);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(q->Add(Item("/l/" + std::to_string(i) + ".ts", "ev/" + std::to_string(i) + ".ts",
                            At("2025-03-03T10:00:00Z"))));
  }
  // The limit is inclusive: 100 items fit and the 101st is refused. A refusal leaves Added and
  // Pending alone, but goes to the registry and the log.
  auto refused = q->Add(Item("/l/extra.ts", "ev/extra.ts", At("2025-03-03T10:00:00Z")));
  std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Queue is full (max size: 100)");
  EXPECT_EQ(q->GetStats().Added, 100);
  EXPECT_EQ(q->GetStats().Pending, 100);
  EXPECT_EQ(Count(console, "Added file to queue: /l/"), 100u);
  EXPECT_THAT(TransferErrors(), ElementsAre("/l/extra.ts: Queue is full (max size: 100)"));
  EXPECT_THAT(ReadFile(log_),
              HasSubstr("\"msg\":\"queue full, dropping file\",\"component\":\"transfer\","
                        "\"file\":\"/l/extra.ts\",\"error\":\"Queue is full (max size: 100)\""));
}

// Two workers hold an item each, pausing after a failed first attempt; those
// two no longer count against the limit.
TEST_F(QueueTest, ItemsInWorkersHandsDoNotCountAgainstTheLimit) {
  // The first pause lasts 4 x 10 s, longer than the 20 s RunUntil allows, so neither worker can
  // take up its item again during the test.
  auto q = Make(2, 100, nullptr, Fast(seconds(10)));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(q->Add(Item("/l/" + std::to_string(i) + ".ts", "ev/" + std::to_string(i) + ".ts",
                            At("2025-03-03T10:00:00Z"))));
  }
  Status a, b, c;
  bool held = RunUntil(*q, [&] {
    // 98 waiting items and two logged failures mean that both workers are in their pause. The
    // condition is polled, so the three Adds must run just once: this guard returns before them,
    // and the true after them ends the polling. They raise 98 to 99 and 100, and the third finds
    // the queue full.
    if (q->GetQueueSize() != 98 || Logged("file transfer attempt failed") < 2) return false;
    a = q->Add(Item("/l/a.ts", "ev/a.ts", At("2025-03-03T10:00:00Z")));
    b = q->Add(Item("/l/b.ts", "ev/b.ts", At("2025-03-03T10:00:00Z")));
    c = q->Add(Item("/l/c.ts", "ev/c.ts", At("2025-03-03T10:00:00Z")));
    return true;
  });
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(held);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(c);
  // Handing items back ignores the limit: 100 waiting plus the workers' 2 is more than the
  // maximum, and refusing them would lose files.
  EXPECT_EQ(q->GetQueueSize(), 102);  // the workers' two came back at the end
}

TEST_F(QueueTest, AnIdleWorkerTakesTheNewestWaitingItemFirst) {
  auto q = Make(1);
  ::testing::internal::CaptureStderr();
  // The oldest time is added last, so neither the order of adding nor its reverse would pass; only
  // sorting by timestamp does.
  for (const char* t : {"10:00", "10:01", "10:02", "09:59"}) {
    // Drops the colon, so "10:00" becomes "1000.ts".
    std::string name = std::string(t).replace(2, 1, "") + ".ts";
    std::string src = Local(name, 3);
    WriteFile(share_ + "/ev/" + name, "xxx");  // found there: no copy needed
    q->Add(Item(src, "ev/" + name, At(std::string("2025-03-03T") + t + ":00Z"), 3));
  }
  bool done = RunUntil(*q, [&] { return q->GetStats().Completed == 4; });
  std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_THAT(Lines(console, "Dispatched"),
              ElementsAre("Dispatched file to worker 0: " + local_ + "/1002.ts",
                          "Dispatched file to worker 0: " + local_ + "/1001.ts",
                          "Dispatched file to worker 0: " + local_ + "/1000.ts",
                          "Dispatched file to worker 0: " + local_ + "/0959.ts"));
  EXPECT_EQ(q->GetQueueSize(), 0);
}

// Two workers copying to one file could let the second one's failed check
// delete the first one's good copy, so a destination is handed out only once
// at a time; the other worker takes the next item meanwhile.
TEST_F(QueueTest, ADestinationInAWorkersHandsWaitsUntilItIsFree) {
  // With a unit of 20 ms the item that fails holds its destination through pauses of 80 and 180
  // ms, long enough for the other worker to look for work meanwhile.
  auto q = Make(2, 100, nullptr, Fast(milliseconds(20)));
  ::testing::internal::CaptureStderr();
  std::string same = Local("same.ts", 3);
  std::string other = Local("other.ts", 3);
  q->Add(Item(local_ + "/missing.ts", "ev/720p/a.ts", At("2025-03-03T10:02:00Z")));
  // The same destination as the item above, spelled differently, so destinations have to be
  // compared after cleaning the path. By timestamp this item is next in line, but it must be
  // passed over in favour of the older b.ts.
  q->Add(Item(same, "ev//720p/./a.ts", At("2025-03-03T10:01:00Z"), 3));
  q->Add(Item(other, "ev/720p/b.ts", At("2025-03-03T10:00:00Z"), 3));
  bool done = RunUntil(*q, [&] {
    auto s = q->GetStats();
    return s.Completed + s.Failed == 3;
  });
  std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  // Gives the offset of the dispatch line for `src`. Console text only grows, so a smaller offset
  // means an earlier event. The comparison includes the newline, so a path that merely begins with
  // `src` does not match.
  auto taken = [&](const std::string& src) {
    for (size_t pos = console.find("Dispatched file to worker "); pos != std::string::npos;
         pos = console.find("Dispatched file to worker ", pos + 1)) {
      if (console.compare(console.find(": ", pos) + 2, src.size() + 1, src + "\n") == 0) return pos;
    }
    return std::string::npos;
  };
  size_t failed = console.find("Transfer permanently failed for file: " + local_ + "/missing.ts");
  size_t took_same = taken(same);
  size_t took_other = taken(other);
  // npos is the largest size_t, so a dispatch line that is absent would pass the "greater than"
  // check below; it has to be ruled out first.
  ASSERT_NE(took_same, std::string::npos) << console;
  ASSERT_NE(failed, std::string::npos) << console;
  EXPECT_GT(took_same, failed) << console;
  EXPECT_LT(took_other, failed) << console;
  EXPECT_EQ(ReadFile(share_ + "/ev/720p/a.ts"), "xxx");
}

// A worker in its pause before a retry, or in a copy, when the run ends hands
// its item back: nothing is lost, failed or counted.
TEST_F(QueueTest, CancellationDuringAPauseHandsTheItemsBack) {
  auto q = Make(2, 100, nullptr, Fast(seconds(10)));
  ::testing::internal::CaptureStderr();
  for (int m = 0; m < 5; ++m) {
    std::string name = "10" + std::to_string(m) + ".ts";
    q->Add(Item(local_ + "/" + name, "ev/" + name,
                At("2025-03-03T10:0" + std::to_string(m) + ":00Z"), 10));
  }
  auto start = Clock::now();
  // Both workers have failed once, on the two newest items, 104 and 103, whose sources do not
  // exist. A third failure cannot follow while their 40 s pauses last.
  bool pausing = RunUntil(*q, [&] { return Logged("file transfer attempt failed") == 2; });
  auto took = Clock::now() - start;
  std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pausing);
  EXPECT_LT(took, seconds(8));  // the cancellation ended the 40 s pauses
  EXPECT_THAT(console, HasSubstr("Worker 0 started"));
  EXPECT_THAT(console, HasSubstr("Transfer queue shutting down..."));
  EXPECT_THAT(console, HasSubstr("Transfer worker 1 shutting down..."));
  EXPECT_THAT(console, Not(HasSubstr("permanently failed")));

  EXPECT_EQ(q->GetQueueSize(), 5);
  auto stats = q->GetStats();
  EXPECT_EQ(stats.Added, 5);
  EXPECT_EQ(stats.Pending, 5);
  EXPECT_EQ(stats.Completed + stats.Failed, 0);
  ASSERT_TRUE(q->SaveState());
  auto saved = DecodeQueueState(ReadFile(state_));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->items.size(), 5u);
  // The two items handed back must be saved as waiting again, not as in progress or failed, so
  // that a later start takes them up like the rest.
  for (const auto& item : saved->items) EXPECT_EQ(item.Status, TransferStatus::kPending);
  EXPECT_EQ(saved->items.front().SourcePath, local_ + "/104.ts");
  EXPECT_EQ(saved->items.front().RetryCount, 1);  // its first attempt had failed
  // The oldest item, 100, was not dispatched, so it has no attempts to its name.
  EXPECT_EQ(saved->items.back().RetryCount, 0);
  EXPECT_TRUE(TransferErrors().empty());
}

TEST_F(QueueTest, ACopyThatAlwaysFailsIsGivenUpAfterThreeAttempts) {
  auto q = Make(1);
  std::string src = local_ + "/missing.ts";
  std::string dest = share_ + "/ev/720p/missing.ts";
  ::testing::internal::CaptureStderr();
  q->Add(Item(src, "ev/720p/missing.ts", At("2025-03-03T10:00:00Z"), 10));
  bool failed = RunUntil(*q, [&] { return q->GetStats().Failed == 1; });
  std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  // The same text is expected in each console line and in the registry, so it is built once from
  // the paths.
  std::string cause = "Failed to copy file " + src + " to " + dest +
                      ": Failed to open source file: open " + src + ": no such file or directory";
  // The first attempt starts at once; only the retries wait.
  EXPECT_THAT(Lines(console, "Backing off"),
              ElementsAre("Backing off for 4 seconds before retrying (attempt 2/3)",
                          "Backing off for 9 seconds before retrying (attempt 3/3)"));
  EXPECT_THAT(Lines(console, "File transfer failed"),
              ElementsAre("File transfer failed: " + src + " (attempt 1/3): " + cause,
                          "File transfer failed: " + src + " (attempt 2/3): " + cause,
                          "File transfer failed: " + src + " (attempt 3/3): " + cause));
  EXPECT_THAT(console, HasSubstr("Transfer permanently failed for file: " + src));
  auto stats = q->GetStats();
  EXPECT_EQ(stats.Failed, 1);
  EXPECT_EQ(stats.Pending, 0);
  EXPECT_EQ(stats.Completed, 0);
  EXPECT_EQ(q->GetQueueSize(), 0);
  // Three attempts leave one registry error: it is reported when the item is given up, not at each
  // failure.
  EXPECT_THAT(TransferErrors(), ElementsAre(src + ": " + cause));
  std::string log = ReadFile(log_);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_THAT(log, HasSubstr("\"msg\":\"file transfer attempt failed\",\"component\":"
                               "\"transfer\",\"file\":\"" +
                               src + "\",\"attempt\":" + std::to_string(n) + ","));
  }
  EXPECT_THAT(log, HasSubstr("\"level\":\"ERROR\",\"msg\":\"transfer permanently failed\""));
  // The source of a failed transfer must not be handed to cleanup, since the share has no copy of
  // it.
  EXPECT_EQ(cleanup_->GetPendingCount(), 0);
}

TEST_F(QueueTest, ACopyIsMadeVerifiedAndItsSourceScheduledForCleanup) {
  auto q = Make(2);
  // 102,407 bytes is an odd number, so copying in chunks of an even size ends with a partial one,
  // which must not be lost or padded.
  std::string src = Local("ev/720p/seg1.ts", 100 * 1024 + 7);
  ::testing::internal::CaptureStderr();
  q->Add(Item(src, "ev/720p/seg1.ts", At("2025-03-03T10:00:00Z"), 100 * 1024 + 7));
  bool done = RunUntil(*q, [&] { return q->GetStats().Completed == 1; });
  std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  std::string dest = share_ + "/ev/720p/seg1.ts";
  EXPECT_EQ(ReadFile(dest), ReadFile(src));
  // Two lines are expected for one transfer, the first with the destination and the second
  // without.
  EXPECT_THAT(Lines(console, "File transfer completed"),
              ElementsAre("File transfer completed: " + src + " -> " + dest,
                          "File transfer completed: " + src));
  EXPECT_THAT(console, Not(HasSubstr("Backing off")));
  auto stats = q->GetStats();
  EXPECT_EQ(stats.BytesTransferred, 100 * 1024 + 7);
  EXPECT_EQ(stats.Pending, 0);
  // Only after a completed copy is the source scheduled for deletion.
  EXPECT_EQ(cleanup_->GetPendingCount(), 1);
  std::string log = ReadFile(log_);
  EXPECT_THAT(log, HasSubstr("\"msg\":\"file transfer completed\",\"component\":\"transfer\","
                             "\"file\":\"" +
                             src + "\",\"bytes\":102407}"));
  EXPECT_THAT(log, HasSubstr("\"msg\":\"nas copy completed\""));
}

// /proc files claim a size of 0 but read as text: a real copy whose size
// cannot match its source's.
TEST_F(QueueTest, ASizeMismatchRemovesTheCopy) {
  auto share = Share(share_);
  ASSERT_TRUE(Exists("/proc/version"));
  TransferItem item = Item("/proc/version", "ev/version.ts", At("2025-03-03T10:00:00Z"));
  ::testing::internal::CaptureStderr();
  // Called without a queue, so there is one attempt and the error comes back directly, with no
  // retries to sit through.
  auto st = TransferFile(*share, Context::Background(), item, testing::FileLogger(log_));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              ::testing::MatchesRegex(".*: Failed to verify transfer: size mismatch: source=0, "
                                      "dest=[1-9][0-9]*"));
  // Just the copy is removed; the folder made for it stays.
  EXPECT_FALSE(Exists(share_ + "/ev/version.ts"));
  EXPECT_TRUE(Exists(share_ + "/ev"));
}

TEST_F(QueueTest, AFolderInTheWayOfTheDestinationFailsTheAttempt) {
  // A plain file takes the name of the folder, so ev/720p cannot be created below it. The error
  // then names the path in the way, not the destination alone.
  WriteFile(share_ + "/ev", "a file where the event folder belongs");
  auto share = Share(share_);
  std::string src = Local("a.ts", 5);
  auto st = TransferFile(*share, Context::Background(),
                         Item(src, "ev/720p/a.ts", At("2025-03-03T10:00:00Z")),
                         testing::FileLogger(log_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to copy file " + src + " to " + share_ +
                                      "/ev/720p/a.ts: open " + share_ + "/ev: not a directory");
}

struct FoundCase {
  const char* name;
  bool share_is_local;  // the share path leads back to the local recordings
};

// Combines the queue fixture with a parameter, so the one test body runs for each FoundCase under
// its own name.
class FoundOnShareTest : public QueueTest, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(FoundOnShareTest, AFileAlreadyOnTheShareIsNotCopiedAgain) {
  std::string src = Local("ev/720p/seg.ts", 42);
  // When the share is the local folder, the destination ev/720p/seg.ts resolves to the source
  // itself, so the file is "found" without any copy having been made.
  std::shared_ptr<nas::NASService> share = Share(GetParam().share_is_local ? local_ : share_);
  // Same length but other contents: a file on the share counts as already transferred by its size
  // of 42, and its bytes are not compared.
  if (!GetParam().share_is_local) WriteFile(share_ + "/ev/720p/seg.ts", std::string(42, 'y'));
  auto q = Make(1, 100, share);
  ::testing::internal::CaptureStderr();
  q->Add(Item(src, "ev/720p/seg.ts", At("2025-03-03T10:00:00Z"), 42));
  bool done = RunUntil(*q, [&] { return q->GetStats().Completed == 1; });
  std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_THAT(console, HasSubstr("File already exists on NAS, skipping transfer: " + src));
  EXPECT_THAT(console, Not(HasSubstr("Backing off")));
  auto stats = q->GetStats();
  // A file that was found counts in full, although nothing was copied.
  EXPECT_EQ(stats.BytesTransferred, 42);
  EXPECT_EQ(stats.Pending, 0);
  EXPECT_EQ(ReadFile(src), std::string(42, 'x'));
  if (GetParam().share_is_local) {
    // Deleting the "local copy" would delete the only copy.
    EXPECT_EQ(cleanup_->GetPendingCount(), 0);
    EXPECT_THAT(console, HasSubstr("Not scheduling cleanup for " + src));
  } else {
    EXPECT_EQ(cleanup_->GetPendingCount(), 1);
    EXPECT_THAT(console, HasSubstr("Scheduled file for cleanup: " + src));
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, FoundOnShareTest,
                         ::testing::Values(FoundCase{"SeparateShare", false},
                                           FoundCase{"ShareIsTheLocalFolder", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueTest, CancellationDuringACopyHandsTheItemBack) {
  std::string src = MakeSparse(local_ + "/slow.ts", kSlowSize);
  // The 60 s timeout lies beyond RunUntil's 20 s, so only the cancellation can end this copy.
  auto q = Make(1, 100, Share(share_, seconds(60), /*slow=*/true));
  ::testing::internal::CaptureStderr();
  q->Add(Item(src, "ev/slow.ts", At("2025-03-03T10:00:00Z"), kSlowSize));
  // The copy is written under its hidden temporary name until it is whole.
  const std::string temp = share_ + "/ev/.slow.ts." + std::to_string(::getpid()) + ".part";
  // The temporary file appears once the copy has begun, so waiting for it makes sure the
  // cancellation lands in the middle of one.
  bool copying = RunUntil(*q, [&] { return Exists(temp); });
  std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(copying);
  EXPECT_FALSE(Exists(temp));
  EXPECT_FALSE(Exists(share_ + "/ev/slow.ts"));
  EXPECT_THAT(console, Not(HasSubstr("File transfer failed")));
  EXPECT_EQ(q->GetQueueSize(), 1);
  auto stats = q->GetStats();
  EXPECT_EQ(stats.Pending, 1);
  EXPECT_EQ(stats.Failed, 0);
  ASSERT_TRUE(q->SaveState());
  auto saved = DecodeQueueState(ReadFile(state_));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->items.size(), 1u);
  EXPECT_EQ(saved->items[0].Status, TransferStatus::kPending);
  // An interrupted copy is not a failed attempt, so the item keeps all three tries; compare the
  // cancellation during a pause, where the attempt before it had failed and stays counted.
  EXPECT_EQ(saved->items[0].RetryCount, 0);
}

TEST_F(QueueTest, ACopyPastTheShareTimeoutIsAFailedAttempt) {
  std::string src = MakeSparse(local_ + "/slow.ts", kSlowSize);
  // 200 ms is far too short for a copy byte by byte, so the share's own timeout ends it while the
  // run goes on. That makes it a real failure, unlike a cancelled run.
  auto q = Make(1, 100, Share(share_, milliseconds(200), /*slow=*/true),
                Fast(seconds(10)));  // it waits for its retry when the run ends
  ::testing::internal::CaptureStderr();
  q->Add(Item(src, "ev/slow.ts", At("2025-03-03T10:00:00Z"), kSlowSize));
  bool failed_once = RunUntil(*q, [&] { return Logged("file transfer attempt failed") == 1; });
  std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed_once);
  EXPECT_THAT(console,
              HasSubstr("File transfer failed: " + src + " (attempt 1/3): Failed to copy file " +
                        src + " to " + share_ + "/ev/slow.ts: context deadline exceeded"));
  EXPECT_EQ(q->GetQueueSize(), 1);  // handed back when the run ended
  ASSERT_TRUE(q->SaveState());
  auto saved = DecodeQueueState(ReadFile(state_));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->items.size(), 1u);
  // The failed attempt and its reason are saved with the item, so a restart does not begin
  // counting from zero.
  EXPECT_EQ(saved->items[0].RetryCount, 1);
  EXPECT_THAT(saved->items[0].LastError, HasSubstr("context deadline exceeded"));
}

// One file, one item: a path already waiting, or in a worker's hands, is
// refused as already there (not as a failure); once done it may come again.
TEST_F(QueueTest, AFileWaitingOrInAWorkersHandsIsNotAddedAgain) {
  auto q = Make(1, 100, nullptr, Fast(seconds(10)));
  ::testing::internal::CaptureStderr();
  std::string done = Local("done.ts", 4);
  ASSERT_TRUE(q->Add(Item(done, "ev/done.ts", At("2025-03-03T10:00:00Z"), 4)));
  // "//./done.ts" is the same path once cleaned. Neither the spelling nor the later timestamp
  // makes it a new file.
  auto again = q->Add(Item(local_ + "//./done.ts", "ev/done.ts", At("2025-03-03T10:05:00Z"), 4));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kExist)) << again.error().Message();
  ASSERT_TRUE(RunUntil(*q, [&] { return q->GetStats().Completed == 1; }));
  // The first run has finished the file and let go of its path, so it is accepted again. It then
  // waits in the queue for the next run.
  EXPECT_TRUE(q->Add(Item(done, "ev/done.ts", At("2025-03-03T10:06:00Z"), 4)));

  std::string held = local_ + "/missing.ts";
  // Newer than the waiting done.ts (11:00 against 10:06), so the only worker takes this one first
  // and is still pausing with it when the second Add comes.
  ASSERT_TRUE(q->Add(Item(held, "ev/missing.ts", At("2025-03-03T11:00:00Z"), 4)));
  Status in_hands;
  ASSERT_TRUE(RunUntil(*q, [&] {
    if (Logged("file transfer attempt failed") == 0) return false;
    in_hands = q->Add(Item(held, "ev/missing.ts", At("2025-03-03T11:00:00Z"), 4));
    return true;
  }));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(in_hands);
  EXPECT_TRUE(Is(in_hands.error(), kExist));
  // done.ts twice and missing.ts once; the two refused Adds are not counted.
  EXPECT_EQ(q->GetStats().Added, 3);
  EXPECT_TRUE(TransferErrors().empty());
}

TEST_F(QueueTest, TheStateIsSavedOnTheSaveInterval) {
  QueueOptions options = Fast();
  options.save_interval = milliseconds(50);
  // Without workers the item stays waiting, so the timer is what has to produce the file: the test
  // itself does not call SaveState.
  auto q = Make(0, 100, nullptr, options);
  ::testing::internal::CaptureStderr();
  q->Add(Item("/l/a.ts", "ev/a.ts", At("2025-03-03T10:00:00Z")));
  bool saved = RunUntil(*q, [&] { return Exists(state_); });
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved);
  auto state = DecodeQueueState(ReadFile(state_));
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->items.size(), 1u);
}

}  // namespace
}  // namespace segmill::transfer
