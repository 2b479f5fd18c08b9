// A real ffmpeg joins real MPEG-TS segments from the share.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/utils/paths.h"
#include "tests/processing/processing_fixture.h"
#include "tests/support/media.h"

namespace segmill::processing::testing {
namespace {

TEST_F(ProcessingTest, FFmpegJoinsTheChosenSegmentsIntoOneVideo) {
  const auto& fixtures = segmill::testing::FixtureSegments();
  ASSERT_GE(fixtures.size(), 6u);
  // A quote and spaces in the event and in a file name: the list must still
  // name the right files.
  const std::string ev = "it's live";
  for (int i = 0; i < 6; ++i) {
    std::string name = i == 3 ? "media_0003 it's.ts" : fmt::format("media_{:04d}.ts", i);
    Put(ev + "/1080p/" + name, fixtures[i]);
    if (i % 2 == 0) Put(ev + "/720p/" + fmt::format("media_{:04d}.ts", i), fixtures[i]);
  }
  cfg_.Processing.FFmpegPath = "ffmpeg";

  auto service = Service(ev);
  ASSERT_TRUE(service);
  auto st = service->Start(Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  const std::string mp4 = out_.Join(ev + "/" + ev + ".mp4");
  double duration = std::stod(Probe(mp4, "format=duration"));
  EXPECT_NEAR(duration, 6.0, 0.5);
  EXPECT_EQ(Probe(mp4, "stream=codec_type", "v"), "video");
  EXPECT_TRUE(stdout_.ends_with("FFmpeg completed successfully\n")) << stdout_;
  auto snap = registry_.TakeSnapshot().Processing;
  EXPECT_EQ(snap.State, "completed");
  EXPECT_EQ(snap.SegmentsFound, 6);
  EXPECT_NE(
      LogText().find(
          R"("msg":"processing completed","component":"processing","event":"it's live","segments":6)"),
      std::string::npos);

  // A second run finds the output there: without an overwrite switch and with
  // nothing to answer ffmpeg's question, it fails and leaves the file alone.
  auto again = Service(ev)->Start(Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "failed to run ffmpeg: exit status 1");
  EXPECT_NEAR(std::stod(Probe(mp4, "format=duration")), 6.0, 0.5);
  EXPECT_EQ(registry_.TakeSnapshot().Processing.State, "failed");
}

}  // namespace
}  // namespace segmill::processing::testing
