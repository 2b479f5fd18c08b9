#include <gtest/gtest.h>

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
  w.AddOrUpdateSegment("100", "360p");
  EXPECT_EQ(w.Segments().size(), 4u);
}

TEST(ManifestTest, EmptyIsBracketsAndReplacesOldFile) {
  TempDir t;
  segmill::testing::WriteFile(t.Join("m/ev.json"), std::string(1000, 'x'));
  ManifestWriter w(t.Join("m/ev.json"), segmill::testing::QuietLogger());
  w.WriteManifest();
  EXPECT_EQ(ReadFile(t.Join("m/ev.json")), "[]");
  EXPECT_EQ(ManifestWriter::Encode({{"<&>", "a"}}),
            "[\n  {\n    \"seqNo\": \"\\u003c\\u0026\\u003e\",\n    \"resolution\": \"a\"\n  }\n]");
}

TEST(ManifestTest, UnwritableFolderLeavesNoFileAndReports) {
  TempDir t;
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

TEST(ManifestTest, ConcurrentAddsAreSerialised) {
  TempDir t;
  ManifestWriter w(t.Join("ev.json"), segmill::testing::QuietLogger());
  std::vector<std::thread> threads;
  for (int v = 0; v < 4; ++v) {
    threads.emplace_back([&w, v] {
      for (int i = 0; i < 500; ++i) w.AddOrUpdateSegment(std::to_string(i), std::to_string(v));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(w.Segments().size(), 2000u);
}

}  // namespace
}  // namespace segmill::media
