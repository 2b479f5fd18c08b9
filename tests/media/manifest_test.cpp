#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include "pkg/media/manifest.h"
#include "tests/support/quiet_logger.h"
#include "tests/support/temp_dir.h"

namespace segmill::media {
namespace {

using segmill::testing::ReadFile;
using segmill::testing::TempDir;

TEST(ManifestTest, SortsByTextAndWritesExactLayout) {
  TempDir t;
  ManifestWriter w(t.Join("ev.json"), segmill::testing::QuietLogger());
  // Added out of order on purpose: compared as text, "10" < "100" < "9", whereas numeric order
  // would put 9 first.
  w.AddOrUpdateSegment("9", "720p");
  w.AddOrUpdateSegment("100", "720p");
  w.AddOrUpdateSegment("10", "1080p");
  w.AddOrUpdateSegment("9", "720p");  // the same key updates in place
  w.WriteManifest();
  EXPECT_EQ(ReadFile(t.Join("ev.json")),
            "[\n  {\n    \"seqNo\": \"10\",\n    \"resolution\": \"1080p\"\n  },\n  {\n    "
            "\"seqNo\": \"100\",\n    \"resolution\": \"720p\"\n  },\n  {\n    \"seqNo\": \"9\",\n "
            "   \"resolution\": \"720p\"\n  }\n]");
  // After sorting, the index still finds the items it points at.
  w.AddOrUpdateSegment("100", "720p");
  // Same number at another resolution is a new key, so the three items become four.
  w.AddOrUpdateSegment("100", "360p");
  EXPECT_EQ(w.Segments().size(), 4u);
}

// The manifest of a run with a journal is read from it: every run's
// segments, later epochs under their own names, init sections, and no gaps,
// which have no file.
TEST(ManifestTest, ListsWhatEveryRunOfTheJournalStored) {
  TempDir t;
  for (int run = 0; run < 2; ++run) {
    auto journal = archive::Journal::Open(t.path(), segmill::testing::QuietLogger()).value();
    if (run == 0) {
      journal->AddInit("720p", "init_a.mp4");
      journal->AddSegment({.label = "720p", .id = {0, 7}, .file = "seg_7.m4s", .duration = 2});
      journal->AddSegment({.label = "360p", .id = {0, 7}, .file = "seg_7.ts", .duration = 2});
    } else {
      journal->AddSegment({.label = "720p", .id = {0, 8}, .file = "seg_8.m4s", .gap = true});
      journal->AddSegment({.label = "720p", .id = {1, 0}, .file = "seg_e1_0.m4s", .duration = 2});
    }
  }
  // Read whole, as a run that cannot append to the journal keeps it, or
  // line by line from the file.
  ManifestWriter whole(t.Join("ev.json"), segmill::testing::QuietLogger());
  AddJournalToManifest(whole, archive::ReadJournal(t.path()).value());
  ManifestWriter scanned(t.Join("ev.json"), segmill::testing::QuietLogger());
  ASSERT_TRUE(AddJournalToManifest(scanned, t.path()));
  for (const ManifestWriter* w : {&whole, &scanned}) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const ManifestItem& item : w->Segments()) items.emplace_back(item.SeqNo, item.Resolution);
    std::ranges::sort(items);
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                         {"7", "360p"}, {"7", "720p"}, {"e1:0", "720p"}, {"init_a.mp4", "720p"}}));
  }
}

// Repeats are dropped wherever they come, also across the list's internal
// compactions, and texts that are not plain numbers come back as written.
TEST(ManifestTest, RepeatsKeepTheFirstPlaceAndTextsComeBackAsWritten) {
  TempDir t;
  ManifestWriter w(t.Join("ev.json"), segmill::testing::QuietLogger());
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 3000; ++i) {
    w.AddOrUpdateSegment(std::to_string(i), "720p");
    want.emplace_back(std::to_string(i), "720p");
    // For i = 2999 this repeats 1499, so repeats reach far back into the list, not just to its
    // tail.
    w.AddOrUpdateSegment(std::to_string(i / 2), "720p");  // a repeat of an earlier one
  }
  // "007" must not merge with 7, and 18446744073709551616 is 2^64, one more than a uint64_t holds.
  // "0" is already listed at 720p, so at 1080p it counts as new.
  for (const char* odd : {"007", "x", "", "18446744073709551616", "0"}) {
    w.AddOrUpdateSegment(odd, "1080p");
    w.AddOrUpdateSegment(odd, "1080p");
    want.emplace_back(odd, "1080p");
  }
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& item : w.Segments()) got.emplace_back(item.SeqNo, item.Resolution);
  EXPECT_EQ(got, want);
}

TEST(ManifestTest, EmptyIsBracketsAndReplacesOldFile) {
  TempDir t;
  // Longer than the two bytes that replace it, so any leftover tail would show.
  segmill::testing::WriteFile(t.Join("m/ev.json"), std::string(1000, 'x'));
  ManifestWriter w(t.Join("m/ev.json"), segmill::testing::QuietLogger());
  w.WriteManifest();
  EXPECT_EQ(ReadFile(t.Join("m/ev.json")), "[]");
  EXPECT_EQ(ManifestWriter::Encode({{"<&>", "a"}}),
            "[\n  {\n    \"seqNo\": \"\\u003c\\u0026\\u003e\",\n    \"resolution\": \"a\"\n  }\n]");
}

TEST(ManifestTest, UnwritableFolderLeavesNoFileAndReports) {
  TempDir t;
  // A regular file where the manifest's parent folder should be makes creating that folder fail.
  segmill::testing::WriteFile(t.Join("blocker"), "x");
  ManifestWriter w(t.Join("blocker/ev.json"), segmill::testing::QuietLogger());
  ::testing::internal::CaptureStderr();
  w.WriteManifest();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Manifest path validation failed: failed to create directory"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\"msg\":\"manifest path validation failed\""), std::string::npos) << err;
}

// A disk that fills up mid-write (here: a file-size limit) keeps the previous
// manifest whole and leaves no temporary file behind.
TEST(ManifestTest, FailedWriteKeepsThePreviousManifest) {
  TempDir t;
  segmill::testing::WriteFile(t.Join("ev.json"), "[previous]");
  ManifestWriter w(t.Join("ev.json"), segmill::testing::QuietLogger());
  for (int i = 0; i < 200; ++i) w.AddOrUpdateSegment(std::to_string(i), "720p");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process; ignored, the oversized write returns an error
  // instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit drops, so the old value can be restored without privileges.
  small.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ::testing::internal::CaptureStderr();
  w.WriteManifest();
  std::string err = ::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_NE(err.find("Failed to write manifest file: write "), std::string::npos) << err;
  EXPECT_EQ(ReadFile(t.Join("ev.json")), "[previous]");
  // The failed write must not have cost the writer its items: with the limit lifted, the same call
  // succeeds.
  w.WriteManifest();
  EXPECT_TRUE(ReadFile(t.Join("ev.json")).starts_with("[\n  {"));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(t.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(ManifestTest, ConcurrentAddsAreSerialised) {
  TempDir t;
  ManifestWriter w(t.Join("ev.json"), segmill::testing::QuietLogger());
  std::vector<std::thread> threads;
  for (int v = 0; v < 4; ++v) {
    threads.emplace_back([&w, v] {
      // The thread's number serves as resolution, so no two threads share a key and 4 x 500 adds
      // must give 2000 items; a lost add lowers the count.
      for (int i = 0; i < 500; ++i) w.AddOrUpdateSegment(std::to_string(i), std::to_string(v));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(w.Segments().size(), 2000u);
}

}  // namespace
}  // namespace segmill::media
