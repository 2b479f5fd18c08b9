// END_AFTER_IDLE_SECONDS: a live stream whose origin stops publishing, never
// closing its playlist, ends the recording on its own, as a job on a cluster
// needs; without the setting the same run waits for a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <fmt/format.h>

#include "tests/e2e/e2e_util.h"
#include "tests/support/binary_runner.h"
#include "tests/support/hls_origin.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

class IdleEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_.Start();
    // A live playlist (no #EXT-X-ENDLIST) that never gets a new segment.
    origin_.AddRoute("/live.m3u8", Reply::Text(200,
                                               "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
                                               "#EXTINF:1,\nseg_0.ts\n#EXTINF:1,\nseg_1.ts\n"));
    for (int i = 0; i < 2; ++i) {
      origin_.AddRoute(fmt::format("/seg_{}.ts", i), Reply::Text(200, FixtureSegment(i)));
    }
  }
  HlsOrigin origin_;
  TempDir work_;
};

TEST_F(IdleEnd, AnOriginThatStopsPublishingEndsTheRun) {
  auto env = QuietEnv();
  env["END_AFTER_IDLE_SECONDS"] = "2";
  BinaryRunner run(RunOptions{.args = {"-url", origin_.Url("/live.m3u8"), "-event", "ev"},
                              .work_dir = work_.path(),
                              .env = env});
  const ExitStatus st = run.Wait(60s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run.Stderr();
  EXPECT_NE(run.Stderr().find("No variant has received a segment for 2 s "
                              "(END_AFTER_IDLE_SECONDS): ending the recording"),
            std::string::npos)
      << run.Stderr();
  EXPECT_EQ(ReadFile(work_.Join("data/ev/unknown/seg_1.ts")), FixtureSegment(1));
}

TEST_F(IdleEnd, WithoutTheSettingTheRunWaitsForASignal) {
  BinaryRunner run(RunOptions{.args = {"-url", origin_.Url("/live.m3u8"), "-event", "ev"},
                              .work_dir = work_.path(),
                              .env = QuietEnv()});
  ASSERT_TRUE(Eventually([&] { return origin_.RequestCount("/live.m3u8") >= 5; }, 30s))
      << run.Stderr();
  EXPECT_TRUE(run.Running());
  run.SendSignal(SIGINT);
  const ExitStatus st = run.Wait(30s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run.Stderr();
  EXPECT_EQ(run.Stderr().find("END_AFTER_IDLE_SECONDS"), std::string::npos);
}

}  // namespace
}  // namespace segmill::testing
