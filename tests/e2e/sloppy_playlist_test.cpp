// The real binary records an event whose playlists break the rules the way
// real servers do.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/e2e/e2e_util.h"
#include "tests/support/hls_origin.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

TEST(SloppyPlaylistRun, EveryVariantIsRecordedUnderItsLabel) {
  HlsOrigin origin;
  origin.Start();
  origin.AddRoute("/live/master.m3u8",
                  Reply::Text(200,
                              "\n# packager 1.0\n#EXTM3U\n#EXT-X-ALLOW-CACHE:NO\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=5000000, RESOLUTION=1920X1080,"
                              "VIDEO=\"cams\",\na/index.m3u8\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=800000.5,RESOLUTION=1920x\n"
                              "b/index.m3u8\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=1, RESOLUTION=640x360\n"
                              "   s/index.m3u8\n"));
  origin.AddMedia("/live/a/index.m3u8", {.segments = 3, .fixture_offset = 0});
  origin.AddMedia("/live/b/index.m3u8", {.segments = 3, .fixture_offset = 3});
  // The sloppy media playlist lists segments the origin serves for another one.
  origin.AddMedia("/live/s/real.m3u8", {.segments = 3, .fixture_offset = 6});
  origin.AddRoute(
      "/live/s/index.m3u8",
      Reply::Text(200,
                  "#EXTM3U\n#EXTINF:1\nseg_0.ts\n #EXTINF:1 ,\n  seg_1.ts\n"
                  "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"k\"\n"
                  "#EXTINF:1,caf\xE9\tau lait\nseg_2.ts\n#EXT-X-ENDLIST\n#EXTINF:1,\n"));

  TempDir work;
  auto env = QuietEnv();
  env["LOG_LEVEL"] = "debug";
  BinaryRunner run(RunOptions{.args = {"-url", origin.Url("/live/master.m3u8"), "-event", "ev"},
                              .work_dir = work.path(),
                              .env = env});
  const ExitStatus st = run.Wait(120s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run.Stderr();

  // Capital X labels by bandwidth; "1920x" gives "p".
  for (const auto& [media, label] :
       {std::pair{"/live/a/index.m3u8", "1080p"}, std::pair{"/live/b/index.m3u8", "p"},
        std::pair{"/live/s/real.m3u8", "360p"}}) {
    for (int64_t seq = 0; seq < 3; ++seq) {
      const std::string path = work.Join(fmt::format("data/ev/{}/seg_{}.ts", label, seq));
      EXPECT_EQ(ReadFile(path), origin.SegmentBytes(media, seq)) << path;
    }
  }
  EXPECT_EQ(run.Stderr().find("Error loading playlist"), std::string::npos) << run.Stderr();
  int repairs = 0;
  for (const auto& rec : Records(work.Join("data/logs/download.log"))) {
    EXPECT_NE(rec["level"], "ERROR") << rec.dump();
    if (rec["msg"] == "playlist read with repairs") ++repairs;
  }
  // The master needs no repair (blanks and a trailing comma lose nothing);
  // the sloppy media playlist's dangling #EXTINF makes one record for its
  // single load.
  EXPECT_EQ(repairs, 1);
}

}  // namespace
}  // namespace segmill::testing
