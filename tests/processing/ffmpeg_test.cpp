// A real ffmpeg joins real MPEG-TS segments from the share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "pkg/processing/ffmpeg.h"
#include "pkg/utils/dir_listing.h"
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

  // A second run, with fewer segments on the share, replaces the MP4 whole;
  // ffmpeg wrote a temporary name, renamed once it had finished.
  for (int i = 3; i < 6; ++i) {
    std::string name = i == 3 ? "media_0003 it's.ts" : fmt::format("media_{:04d}.ts", i);
    ASSERT_EQ(::unlink(share_.Join(ev + "/1080p/" + name).c_str()), 0);
    ::unlink(share_.Join(ev + "/720p/" + name).c_str());
  }
  auto again = Service(ev)->Start(Context::Background());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_NEAR(std::stod(Probe(mp4, "format=duration")), 3.0, 0.5);
  EXPECT_EQ(registry_.TakeSnapshot().Processing.State, "completed");
  EXPECT_FALSE(utils::PathExists(PartialOutputPath(mp4)));
}

// ffmpeg fails on a broken input: the MP4 of an earlier run stays as it was,
// and nothing of the failed run is left under the temporary name.
TEST_F(ProcessingTest, FailedJoinKeepsTheEarlierMP4) {
  const std::string ev = "ev";
  Put(ev + "/720p/media_0001.ts", "not an MPEG-TS segment");
  const std::string mp4 = out_.Join(ev + "/" + ev + ".mp4");
  ASSERT_TRUE(utils::EnsureDir(out_.Join(ev)));
  WriteFile(mp4, "the earlier MP4");
  cfg_.Processing.FFmpegPath = "ffmpeg";
  auto st = Service(ev)->Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to run ffmpeg: ")) << st.error().Message();
  EXPECT_EQ(ReadFile(mp4), "the earlier MP4");
  EXPECT_FALSE(utils::PathExists(PartialOutputPath(mp4)));
}

// The run's context ends while ffmpeg runs (a signal, in the program):
// ffmpeg is killed at once, and neither its lists nor its output are left.
TEST_F(ProcessingTest, EndedContextStopsFFmpegAndRemovesItsFiles) {
  const std::string ev = "ev";
  Put(ev + "/720p/media_0001.ts");
  Put(ev + "/720p/media_0002.ts");
  // A stand-in that says it started, then takes its time, as a long join does.
  TempDir bin;
  const std::string started = bin.Join("started");
  const std::string fake = bin.Join("ffmpeg");
  WriteFile(fake, "#!/bin/sh\n: > '" + started + "'\nexec sleep 60\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  cfg_.Processing.FFmpegPath = fake;

  auto service = Service(ev);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Status> st;
  std::thread run([&] { st = service->Start(ctx); });
  for (int i = 0; i < 500 && !utils::PathExists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(utils::PathExists(started));
  const auto cancelled = Clock::now();
  cancel();
  run.join();
  EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(5));
  ASSERT_TRUE(st.has_value() && !st->has_value());
  EXPECT_TRUE(Is(st->error(), kCanceled));
  EXPECT_TRUE(st->error().Message().starts_with("processing interrupted: "))
      << st->error().Message();
  auto left = utils::ListDir(out_.Join(ev));
  ASSERT_TRUE(left.has_value());
  for (const auto& entry : *left) ADD_FAILURE() << "left behind: " << entry.Name;
  EXPECT_EQ(registry_.TakeSnapshot().Processing.State, "failed");
}

}  // namespace
}  // namespace segmill::processing::testing
