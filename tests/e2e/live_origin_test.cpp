// Recording a real live origin: nginx with its RTMP module making HLS from a
// stream ffmpeg publishes, restarted mid-recording the way encoders are.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include "pkg/archive/layout.h"
#include "pkg/archive/recording_playlist.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/binary_runner.h"
#include "tests/support/nginx_rtmp.h"
#include "tests/support/temp_dir.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

size_t CountInEpoch(const std::set<archive::SegmentId>& ids, uint64_t epoch) {
  size_t n = 0;
  for (const auto& id : ids) n += id.epoch == epoch ? 1 : 0;
  return n;
}

// The publisher is killed and started again; the module numbers the new
// stream from 0 under the names it gave the old one (stream-0.ts ...). Both
// stretches are kept, one after the other, and the restart is reported.
TEST(LiveOrigin, AnEncoderRestartThatRenumbersKeepsBothStretches) {
  if (!NginxRtmp::Available()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
  NginxRtmp origin(/*continuous=*/false);
  origin.Publish("cam");
  ASSERT_TRUE(Eventually(
      [&] { return origin.Playlist("cam").find("cam-1.ts") != std::string::npos; }, 30s));

  TempDir work;
  auto env = QuietEnv();
  BinaryRunner record(RunOptions{.args = {"-url", origin.PlaylistUrl("cam"), "-event", "ev"},
                                 .work_dir = work.path(),
                                 .env = env});
  const std::string folder = work.Join("data/ev/unknown");
  ASSERT_TRUE(Eventually([&] { return CountInEpoch(SegmentIdsIn(folder), 0) >= 5; }, 60s))
      << record.Stderr();
  origin.StopPublishing();
  const size_t first_stretch = CountInEpoch(SegmentIdsIn(folder), 0);
  origin.Publish("cam");
  ASSERT_TRUE(Eventually([&] { return CountInEpoch(SegmentIdsIn(folder), 1) >= 3; }, 60s))
      << record.Stderr();
  record.SendSignal(SIGINT);
  const ExitStatus st = record.Wait(30s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << record.Stderr();

  const auto ids = SegmentIdsIn(folder);
  // Nothing of the first stretch was replaced by the second.
  EXPECT_GE(CountInEpoch(ids, 0), first_stretch);
  EXPECT_GE(CountInEpoch(ids, 1), 3u);
  EXPECT_NE(record.Stderr().find("(stream restarted)"), std::string::npos) << record.Stderr();
  // The recording playlist lists the stretches in order, each without a hole.
  auto listed = archive::ParseRecordingPlaylist(ReadFile(folder + "/recording.m3u8"));
  ASSERT_TRUE(listed) << listed.error().Message();
  std::set<archive::SegmentId> in_playlist;
  uint64_t last_epoch = 0;
  for (const auto& s : listed->segments) {
    EXPECT_GE(s.epoch, last_epoch);
    last_epoch = s.epoch;
    in_playlist.insert({s.epoch, s.sequence});
  }
  EXPECT_EQ(in_playlist, ids);
  // The recording plays through both stretches.
  EXPECT_NEAR(DurationSeconds(folder + "/recording.m3u8"), static_cast<double>(ids.size()), 2.0);
}

}  // namespace
}  // namespace segmill::testing
