/*
 * Checks how a transfer queue saves its state to a JSON file and takes it up again: which items
 * return, in what order and with which counters, and what happens when the text is missing,
 * damaged or edited by hand. A test typically writes a state file, opens a queue over it through
 * the fixture, then compares the console output, the structured log and the statistics, or saves
 * again and decodes the result. Loading happens while the queue is created, so a state file has to
 * be in place before Open. Nothing here calls ProcessQueue, so items enter a queue only by
 * restoring or by Add.
 */
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/transfer/queue.h"
#include "pkg/transfer/state_file.h"
#include "pkg/utils/files.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/transfer_fixture.h"

namespace segmill::transfer {
namespace {

using segmill::testing::Exists;
using segmill::testing::ReadFile;
using segmill::testing::TempDir;
using segmill::testing::WriteFile;
using testing::At;
using ::testing::HasSubstr;
using testing::Item;
using ::testing::Not;

class QueueStateTest : public ::testing::Test {
 protected:
  // A queue over `path`, with the console output of its creation.
  std::shared_ptr<TransferQueue> Open(const std::string& path, std::string* console = nullptr,
                                      int64_t max = 100) {
    ::testing::internal::CaptureStderr();
    // The saved state is read inside this call, so the capture around it holds the load messages.
    // The null argument stands where a cleanup service would go; without running workers no source
    // file comes up for cleanup.
    auto q = NewTransferQueue(
        {.WorkerCount = 2, .PersistencePath = path, .MaxQueueSize = max, .BatchSize = 0},
        std::make_shared<nas::NASService>(nas::NASConfig{.Path = dir_.Join("share")}), nullptr,
        testing::FileLogger(log_), registry_);
    std::string out = ::testing::internal::GetCapturedStderr();
    if (console != nullptr) *console = out;
    EXPECT_TRUE(q) << q.error().Message();
    return *q;
  }

  // Reads the result back from disk, so callers compare what was written and not what the queue
  // holds in memory. It overwrites `path` as a side effect. If decoding fails, the test is marked
  // failed and an empty state comes back, which is why callers assert the number of items before
  // they index into them.
  QueueState Saved(TransferQueue& q, const std::string& path) {
    EXPECT_TRUE(q.SaveState());
    auto state = DecodeQueueState(ReadFile(path));
    EXPECT_TRUE(state) << state.error().Message();
    return state ? *state : QueueState{};
  }

  // Must stay the first field: members are initialized in the order of declaration, and the two
  // paths below call Join on it.
  TempDir dir_;
  std::string state_ = dir_.Join("transfer_queue.json");
  std::string log_ = dir_.Join("transfer.log");
  health::Registry registry_;
};

TEST_F(QueueStateTest, AMissingFileIsAQuietFirstStart) {
  std::string console;
  auto q = Open(state_, &console);
  EXPECT_EQ(console, "");
  EXPECT_EQ(q->GetQueueSize(), 0);
  EXPECT_EQ(ReadFile(log_), "");
}

TEST_F(QueueStateTest, RestoresOnlyWaitingItemsAndReplacesTheCounters) {
  std::string text = R"({"items": [)";
  // One item for each Status from 0 to 4, of which only 0 and 3 (kFailed) are expected back. The
  // same digit goes into ID, paths, minute, RetryCount and LastError, so a field taken from the
  // wrong item would show.
  for (int status = 0; status <= 4; ++status) {
    // Doubled braces are fmt's escape for literal ones; only {0} and {1} are filled in. {1} is the
    // comma between items, left out after the last because JSON allows no trailing comma.
    text += fmt::format(
        R"({{"ID": "s{0}", "SourcePath": "/l/s{0}.ts", "DestinationPath": "ev/s{0}.ts",
             "Timestamp": "2025-03-03T10:0{0}:00+01:00", "RetryCount": {0}, "Status": {0},
             "LastError": "e{0}"}}{1})",
        status, status < 4 ? "," : "");
  }
  text += R"(], "stats": {"TotalAdded": 40, "TotalCompleted": 35, "TotalFailed": 1,
             "CurrentPending": 4, "BytesTransferred": 500},
             "timestamp": "2025-03-03T21:05:07.5+02:00"})";
  WriteFile(state_, text);
  std::string console;
  auto q = Open(state_, &console);
  // The half second of the saved time is not printed, but its own offset, +02:00, is kept.
  EXPECT_THAT(console,
              HasSubstr("Loaded queue state: 2 items restored from 2025-03-03T21:05:07+02:00\n"));
  EXPECT_EQ(q->GetQueueSize(), 2);
  auto stats = q->GetStats();
  EXPECT_EQ(stats.Added, 40);
  EXPECT_EQ(stats.Completed, 35);
  EXPECT_EQ(stats.Failed, 1);
  // Taken over from CurrentPending in the file, not recounted: only 2 items came back, yet Pending
  // is 4.
  EXPECT_EQ(stats.Pending, 4);
  EXPECT_EQ(stats.BytesTransferred, 500);

  QueueState saved = Saved(*q, state_);
  ASSERT_EQ(saved.items.size(), 2u);
  EXPECT_EQ(saved.items[0].ID, "s3");  // newest first, Failed kept as it was
  EXPECT_EQ(saved.items[0].Status, TransferStatus::kFailed);
  EXPECT_EQ(saved.items[0].RetryCount, 3);
  EXPECT_EQ(saved.items[0].LastError, "e3");
  // The item's +01:00 offset survives loading and saving as 3600 seconds; it is not converted to
  // UTC.
  EXPECT_EQ(saved.items[0].Timestamp.offset_seconds, 3600);
  EXPECT_EQ(saved.items[1].ID, "s0");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(q->Add(Item("/l/new.ts", "ev/new.ts", At("2025-03-03T11:00:00Z"))));
  ::testing::internal::GetCapturedStderr();
  // Counting goes on from the restored numbers: 40 + 1 added, 4 + 1 pending.
  EXPECT_EQ(q->GetStats().Added, 41);
  EXPECT_EQ(q->GetStats().Pending, 5);
}

TEST_F(QueueStateTest, ANullFileRestoresNothingFromTheZeroTime) {
  WriteFile(state_, "null");
  std::string console;
  auto q = Open(state_, &console);
  // A JSON null counts as a readable, empty state, so the message is the one for success, with the
  // zero time in place of a saved one.
  EXPECT_THAT(console,
              HasSubstr("Loaded queue state: 0 items restored from 0001-01-01T00:00:00Z\n"));
  EXPECT_EQ(q->GetQueueSize(), 0);
  EXPECT_EQ(q->GetStats().Added, 0);
}

TEST_F(QueueStateTest, AFileThatCannotBeUnderstoodStartsEmptyAndIsReplacedAtTheNextSave) {
  // The second text breaks off before its brackets close. The third is well-formed JSON with a
  // string where Status needs a number; its TotalAdded of 3 must not reach the counters, so a
  // state that fails to decode is dropped as a whole.
  const char* texts[] = {
      "",
      R"({"items": [{"ID": "a", "Status": 0)",
      R"({"items": [{"ID": "a", "Status": "0"}], "stats": {"TotalAdded": 3}})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    WriteFile(state_, text);
    std::string console;
    auto q = Open(state_, &console);
    // The prefix really is printed twice; removing one copy breaks this check and the one for the
    // folder below.
    EXPECT_THAT(console, HasSubstr("Failed to load queue state: Failed to load queue state: "));
    EXPECT_EQ(q->GetQueueSize(), 0);
    EXPECT_EQ(q->GetStats().Added, 0);
    EXPECT_EQ(ReadFile(state_), text);  // left in place until the next save
    QueueState saved = Saved(*q, state_);
    EXPECT_TRUE(saved.items.empty());
  }
  // Text that cannot be decoded is reported on the console alone. The rounds of the loop share one
  // log, so a single check covers them.
  EXPECT_THAT(ReadFile(log_), Not(HasSubstr("failed to load queue state")));

  // A read failure (a folder at the path) is also logged.
  std::string folder = dir_.Join("folder.json");
  ::mkdir(folder.c_str(), 0755);
  std::string console;
  Open(folder, &console);
  EXPECT_THAT(console, HasSubstr("Failed to load queue state: Failed to load queue state: read " +
                                 folder + ": is a directory"));
  EXPECT_THAT(ReadFile(log_), HasSubstr("\"msg\":\"failed to load queue state\""));
}

TEST_F(QueueStateTest, PathsWithAmpersandsAndInvalidBytesRoundTrip) {
  auto q = Open(state_);
  ::testing::internal::CaptureStderr();
  // The hex escape ends at the dot, which is no hex digit; a letter from a to f in its place would
  // be read as part of the escape.
  q->Add(Item("/l/a&b\xff.ts", "ev/a&b.ts", At("2025-03-03T10:00:00Z"), 3));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(q->SaveState());
  std::string text = ReadFile(state_);
  EXPECT_THAT(text, HasSubstr(R"("SourcePath": "/l/a\u0026b\ufffd.ts")"));
  EXPECT_THAT(text, HasSubstr(R"("DestinationPath": "ev/a\u0026b.ts")"));

  auto again = Open(state_);
  QueueState saved = Saved(*again, state_);
  ASSERT_EQ(saved.items.size(), 1u);
  // JSON text holds only UTF-8: the invalid byte comes back as U+FFFD.
  EXPECT_EQ(saved.items[0].SourcePath, "/l/a&b\xef\xbf\xbd.ts");
  EXPECT_EQ(saved.items[0].DestinationPath, "ev/a&b.ts");
  EXPECT_EQ(saved.items[0].FileSize, 3);
}

TEST_F(QueueStateTest, AFailedSaveKeepsThePreviousFile) {
  auto q = Open(state_);
  ASSERT_TRUE(q->SaveState());
  std::string before = ReadFile(state_);
  // A save writes to this name first, so blocking it makes the save fail before the real file is
  // touched. After a good save the name is free again.
  const std::string tmp = utils::TemporaryNameFor(state_);
  EXPECT_FALSE(Exists(tmp));

  ::mkdir(tmp.c_str(), 0755);  // the temporary name is taken by a folder
  ::testing::internal::CaptureStderr();
  // Makes the state in memory differ from the saved one; otherwise an overwritten file could still
  // equal `before`.
  q->Add(Item("/l/a.ts", "ev/a.ts", At("2025-03-03T10:00:00Z")));
  ::testing::internal::GetCapturedStderr();
  auto st = q->SaveState();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to save queue state: open " + tmp + ": is a directory");
  EXPECT_EQ(ReadFile(state_), before);
  EXPECT_THAT(ReadFile(log_), HasSubstr("\"msg\":\"failed to save queue state\""));

  // A missing parent folder does not stop the queue from being created; it comes to light at the
  // first save.
  auto nowhere = Open(dir_.Join("missing/transfer_queue.json"));
  auto missing = nowhere->SaveState();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such file or directory"));
}

// Items restored from a file that was edited by hand: a destination that
// climbs out of the share, and a file listed twice, are dropped and reported.
TEST_F(QueueStateTest, ItemsThatWouldLeaveTheShareOrRepeatAFileAreDropped) {
  // "ev/../../etc/deep.ts" goes down one folder and up two, so it ends outside the share, while
  // "ev/720p/../ok.ts" stays inside as ev/ok.ts. A leading slash is accepted. The last entry
  // equals the third once its doubled slash is folded. Of 5 items, 3 are dropped.
  WriteFile(state_, R"({"items": [
      {"SourcePath": "/l/up.ts", "DestinationPath": "../up.ts"},
      {"SourcePath": "/l/deep.ts", "DestinationPath": "ev/../../etc/deep.ts"},
      {"SourcePath": "/l/ok.ts", "DestinationPath": "ev/720p/../ok.ts"},
      {"SourcePath": "/l/root.ts", "DestinationPath": "/ev/root.ts"},
      {"SourcePath": "/l//ok.ts", "DestinationPath": "ev/ok.ts"}]})");
  std::string console;
  auto q = Open(state_, &console);
  EXPECT_THAT(console, HasSubstr("Loaded queue state: 2 items restored from "));
  EXPECT_THAT(console, HasSubstr("Dropped saved queue item /l/up.ts: destination ../up.ts leaves "
                                 "the share folder\n"));
  EXPECT_THAT(console, HasSubstr("Dropped saved queue item /l/deep.ts: destination "
                                 "ev/../../etc/deep.ts leaves the share folder\n"));
  EXPECT_THAT(console, HasSubstr("Dropped saved queue item /l//ok.ts: listed twice"));
  EXPECT_EQ(q->GetQueueSize(), 2);
  EXPECT_EQ(registry_.TakeSnapshot().Transfer.RecentErrors.size(), 3u);
  EXPECT_THAT(ReadFile(log_), HasSubstr("\"msg\":\"dropped saved queue item\",\"component\":"
                                        "\"transfer\",\"file\":\"/l/up.ts\""));
}

TEST_F(QueueStateTest, EqualTimestampsKeepTheirOrderAcrossSaveAndReload) {
  auto q = Open(state_);
  ::testing::internal::CaptureStderr();
  for (const char* id : {"A", "B", "C", "D", "E"}) {
    // With one timestamp for all, newest-first cannot decide the order, so the order of adding has
    // to.
    TransferItem item = Item(std::string("/l/") + id + ".ts", std::string("ev/") + id + ".ts",
                             At("2025-03-03T10:00:00Z"));
    item.ID = id;
    ASSERT_TRUE(q->Add(item));
  }
  ::testing::internal::GetCapturedStderr();
  auto ids = [](const QueueState& state) {
    std::string out;
    for (const auto& item : state.items) out += item.ID;
    return out;
  };
  EXPECT_EQ(ids(Saved(*q, state_)), "ABCDE");
  auto again = Open(state_);
  // A reload that put ties in the other way round would give EDCBA here.
  EXPECT_EQ(ids(Saved(*again, state_)), "ABCDE");
}

// Distinct timestamps, queued in shuffled order.
TEST_F(QueueStateTest, HundredThousandWaitingItemsComeBackInOrderWithTheCounters) {
  constexpr int kItems = 100'000;
  auto q = Open(state_, nullptr, kItems);
  std::vector<int> order(kItems);
  for (int i = 0; i < kItems; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  ::testing::internal::CaptureStderr();
  for (int i : order) {
    // Item i lies i seconds after midnight, so a higher number is newer; item 99,999 falls on the
    // next day at 03:46:39. The single nanosecond and the offset have to survive the reload too,
    // or the texts compared below would differ.
    Time ts = At("2025-03-03T00:00:00.000000001+01:00");
    ts.unix_seconds += i;
    auto item =
        Item(fmt::format("/data/ev/720p/seg{}.ts", i), fmt::format("ev/720p/seg{}.ts", i), ts, i);
    item.ID = fmt::format("transfer_{}", i);
    ASSERT_TRUE(q->Add(item));
  }
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(q->SaveState());
  std::string first = ReadFile(state_);

  std::string console;
  auto restored = Open(state_, &console, kItems);
  EXPECT_THAT(console, HasSubstr("Loaded queue state: 100000 items restored from "));
  EXPECT_EQ(restored->GetQueueSize(), kItems);
  auto a = q->GetStats();
  auto b = restored->GetStats();
  EXPECT_EQ(b.Added, kItems);
  EXPECT_EQ(a.Added, b.Added);
  EXPECT_EQ(a.Pending, b.Pending);

  ASSERT_TRUE(restored->SaveState());
  std::string second = ReadFile(state_);
  // Everything but the moment of saving is the same text: same items, same order.
  auto body = [](const std::string& s) { return s.substr(0, s.rfind("\"timestamp\"")); };
  std::string x = body(first), y = body(second);
  auto diff = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
  // Comparing with == inside EXPECT_TRUE keeps two texts of 100,000 items each out of a failure
  // message; the byte offset shows where to look.
  EXPECT_TRUE(x == y) << "texts differ at byte " << (diff.first - x.begin());
  auto decoded = DecodeQueueState(second);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->items.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(decoded->items.front().ID, fmt::format("transfer_{}", kItems - 1));
  EXPECT_EQ(decoded->items.back().ID, "transfer_0");
}

}  // namespace
}  // namespace segmill::transfer
