// The playable archive with the real binary: each variant folder holds a
// recording playlist that ffprobe plays, the event index opens every variant,
// and the joiner lines variants up by the recorded sequence numbers even when
// the names are ffmpeg's default ones, whose digits mislead. A recorder killed
// with SIGKILL leaves playlists that list only complete files.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/archive/recording_playlist.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/hls_origin.h"
#include "tests/support/media.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

// Twelve one-second segments in two variants, 640x360 and 426x240, written by
// ffmpeg's HLS muxer with its default names: out_0<n>.ts and out_1<n>.ts.
void MakeFfmpegVod(const std::string& dir) {
  std::vector<std::string> argv;
  std::istringstream words(
      "ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=25:duration=12 -filter_complex "
      "[0:v]split=2[a][b];[b]scale=426:240[c] -map [a] -map [c] -c:v libx264 -b:v:0 800k "
      "-b:v:1 400k -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -f hls -hls_time 1 "
      "-hls_playlist_type vod -master_pl_name master.m3u8");
  for (std::string w; words >> w;) argv.push_back(w);
  argv.insert(argv.end(), {"-var_stream_map", "v:0 v:1", dir + "/out_%v.m3u8"});
  ProcessResult r = RunProcess(Context::Background(), argv, {.time_limit = 120s});
  ASSERT_TRUE(r.status.has_value()) << r.output;
}

TEST(Archive, FfmpegDefaultNamesJoinByRecordedSequenceNumbers) {
  TempDir source;
  ASSERT_NO_FATAL_FAILURE(MakeFfmpegVod(source.path()));
  HlsOrigin origin;
  origin.Start();
  for (const std::string& name : FilesIn(source.path())) {
    origin.AddRoute("/" + name, Reply::Text(200, ReadFile(source.Join(name))));
  }
  // Two of the 360p segments are lost, so the joiner takes those numbers from
  // 240p; by the origin's names alone (out_13.ts is 240p's number 3) it could
  // not line the two up.
  origin.AddFault("/out_03.ts", Fault::HttpError(404).Times(10));
  origin.AddFault("/out_07.ts", Fault::HttpError(404).Times(10));

  TempDir work;
  auto env = QuietEnv();
  env["NAS_OUTPUT_PATH"] = work.Join("data");  // no transfer: the joiner reads the recording
  env["PROCESS_OUTPUT_DIR"] = work.Join("out");
  BinaryRunner record(RunOptions{.args = {"-url", origin.Url("/master.m3u8"), "-event", "ev"},
                                 .work_dir = work.path(),
                                 .env = env});
  ExitStatus st = record.Wait(120s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << record.Stderr();

  // Each variant's playlist plays what was recorded there, and nothing else.
  EXPECT_NEAR(DurationSeconds(work.Join("data/ev/360p/recording.m3u8")), 10.0, 0.5);
  EXPECT_NEAR(DurationSeconds(work.Join("data/ev/240p/recording.m3u8")), 12.0, 0.5);
  std::string index = ReadFile(work.Join("data/ev/index.m3u8"));
  EXPECT_NE(index.find("RESOLUTION=640x360\n360p/recording.m3u8\n"), std::string::npos) << index;
  EXPECT_NE(index.find("RESOLUTION=426x240\n240p/recording.m3u8\n"), std::string::npos) << index;

  BinaryRunner join(
      RunOptions{.args = {"-process", "-event", "ev"}, .work_dir = work.path(), .env = env});
  st = join.Wait(120s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << join.Stderr() << join.Stdout();
  std::string want;
  for (int seq = 0; seq < 12; ++seq) {
    bool lost = seq == 3 || seq == 7;
    // The taller picture wherever it was recorded.
    want +=
        fmt::format("file '{}/data/ev/{}/seg_{}.ts'\n", work.path(), lost ? "240p" : "360p", seq);
  }
  EXPECT_EQ(ReadFile(work.Join("out/ev/ev.txt")), want);
  EXPECT_NEAR(DurationSeconds(work.Join("out/ev/ev.mp4")), 12.0, 0.5);
}

TEST(Archive, KilledRecorderLeavesPlaylistsOfCompleteFilesOnly) {
  HlsOrigin origin;
  origin.Start();
  origin.AddMaster("/master.m3u8", {{.uri = "a/index.m3u8", .resolution = "640x360"},
                                    {.uri = "b/index.m3u8", .resolution = "426x240"}});
  for (auto [path, offset] : {std::pair{"/a/index.m3u8", 0}, std::pair{"/b/index.m3u8", 3}}) {
    origin.AddMedia(path, {.live = true,
                           .segment_duration = 200ms,
                           .segments = 0,
                           .window = 5,
                           .fixture_offset = offset});
  }
  TempDir work;
  auto env = QuietEnv();
  BinaryRunner record(RunOptions{.args = {"-url", origin.Url("/master.m3u8"), "-event", "ev"},
                                 .work_dir = work.path(),
                                 .env = env});
  // Kill it while segments are being written.
  ASSERT_TRUE(origin.WaitForRequests("/b/index.m3u8", 3, 60s)) << record.Stderr();
  ASSERT_TRUE(record.SendSignal(SIGKILL));
  record.Wait(30s);

  for (auto [label, media] : {std::pair{"360p", "/a/index.m3u8"}, {"240p", "/b/index.m3u8"}}) {
    const std::string dir = work.Join(std::string("data/ev/") + label);
    auto listed = archive::ReadRecordingPlaylist(ReadFile(dir + "/recording.m3u8"));
    ASSERT_TRUE(listed) << label;
    ASSERT_FALSE(listed->empty()) << label;
    for (const archive::ListedSegment& s : *listed) {
      EXPECT_EQ(ReadFile(dir + "/" + s.file),
                origin.SegmentBytes(media, static_cast<int64_t>(s.sequence)))
          << label << " " << s.file;
    }
    // Still an open (EVENT) playlist: a player takes it as live, so ffprobe
    // is asked only to open it and read its streams.
    ProcessResult probe =
        RunProcess(Context::Background(),
                   {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                    "csv=p=0", dir + "/recording.m3u8"},
                   {.time_limit = 60s});
    ASSERT_TRUE(probe.status.has_value()) << probe.output;
    EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
  }
}

}  // namespace
}  // namespace segmill::testing
