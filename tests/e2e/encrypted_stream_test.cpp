// An AES-128 stream through the real binary: ffmpeg encrypts the segments,
// segmill records them in the clear, and the joiner makes a playable MP4.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "tests/e2e/e2e_util.h"
#include "tests/support/hls_origin.h"
#include "tests/support/hls_package.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

TEST(EncryptedStream, RecordedInTheClearAndJoined) {
  HlsOrigin origin;
  origin.Start();
  TempDir work;
  WriteFile(work.Join("src/key.bin"), "0123456789abcdef");
  WriteFile(work.Join("src/key.info"),
            origin.Url("/keys/k.bin") + "\n" + work.Join("src/key.bin") + "\n");
  MakeHlsPackage(work.Join("src/enc"), {.key_info_file = work.Join("src/key.info")});
  MakeHlsPackage(work.Join("src/clear"), {});
  ServeFolder(origin, "/v", work.Join("src/enc"));
  origin.AddRoute("/keys/k.bin", Reply{.body = "0123456789abcdef"});
  origin.AddRoute("/master.m3u8",
                  Reply::Text(200,
                              "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=160x90\n"
                              "v/index.m3u8\n"));
  auto env = QuietEnv();
  env["NAS_OUTPUT_PATH"] = work.Join("data");  // no transfer: the joiner reads the recording
  env["PROCESS_OUTPUT_DIR"] = work.Join("out");

  BinaryRunner record(RunOptions{.args = {"-url", origin.Url("/master.m3u8"), "-event", "ev"},
                                 .work_dir = work.path(),
                                 .env = env});
  ExitStatus st = record.Wait(120s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << record.Stderr();
  // Segments are stored under names of their own: seg_<sequence number>.
  const auto names = PackageSegments(work.Join("src/clear"));
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(ReadFile(work.Join(fmt::format("data/ev/90p/seg_{}.ts", i))),
              ReadFile(work.Join("src/clear/" + names[i])))
        << names[i];
  }
  EXPECT_EQ(origin.RequestCount("/keys/k.bin"), 1);

  BinaryRunner join(
      RunOptions{.args = {"-process", "-event", "ev"}, .work_dir = work.path(), .env = env});
  st = join.Wait(120s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << join.Stderr() << join.Stdout();
  EXPECT_NEAR(DurationSeconds(work.Join("out/ev/ev.mp4")), 3.0, 0.5);
}

}  // namespace
}  // namespace segmill::testing
