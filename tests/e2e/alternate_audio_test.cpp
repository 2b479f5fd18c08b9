// Alternate audio with the real binary: a master made by ffmpeg whose video
// variant holds no sound and whose audio is a rendition of its own, in
// MPEG-TS or fragmented MP4. The recording keeps the audio in a folder of its
// own, the event index plays both, and the joined MP4 has both.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/archive/recording_playlist.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/hls_origin.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

// Three seconds of 160x90 video (out_0.m3u8, no sound) and its audio as the
// default rendition of group "group_aud" (out_1.m3u8), in one-second
// segments; `extra` adds ffmpeg options (the segment type).
void MakeStream(const std::string& dir, const std::string& extra = "") {
  std::vector<std::string> argv;
  std::istringstream words(
      "ffmpeg -v error -f lavfi -i testsrc=size=160x90:rate=25:duration=3 -f lavfi -i "
      "sine=frequency=440:sample_rate=22050:duration=3 -map 0:v -map 1:a -c:v libx264 -preset "
      "ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac -b:a 32k -ac 1 -f hls -hls_time 1 "
      "-hls_playlist_type vod -master_pl_name master.m3u8 " +
      extra);
  for (std::string w; words >> w;) argv.push_back(w);
  argv.insert(argv.end(), {"-var_stream_map", "v:0,agroup:aud a:0,agroup:aud,default:yes",
                           dir + "/out_%v.m3u8"});
  ProcessResult r = RunProcess(Context::Background(), argv, {.time_limit = 120s});
  ASSERT_TRUE(r.status.has_value()) << r.output;
}

// The kinds of the streams ffprobe finds, each once, in name order: "audio,video".
std::string StreamKinds(const std::string& file) {
  ProcessResult r = RunProcess(
      Context::Background(),
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file},
      {.time_limit = 60s});
  EXPECT_TRUE(r.status.has_value()) << r.output;
  std::set<std::string> kinds;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) kinds.insert(line);
  }
  std::string joined;
  for (const auto& kind : kinds) joined += (joined.empty() ? "" : ",") + kind;
  return joined;
}

// The duration of the first stream of a kind ("v" or "a") in seconds.
double StreamSeconds(const std::string& file, const std::string& kind) {
  ProcessResult r = RunProcess(Context::Background(),
                               {"ffprobe", "-v", "error", "-select_streams", kind, "-show_entries",
                                "stream=duration", "-of", "default=nw=1:nk=1", file},
                               {.time_limit = 60s});
  EXPECT_TRUE(r.status.has_value()) << r.output;
  return r.status && !r.output.empty() ? std::stod(r.output) : 0;
}

class AlternateAudio : public ::testing::Test {
 protected:
  void Serve(const std::string& extra = "") {
    ASSERT_NO_FATAL_FAILURE(MakeStream(source_.path(), extra));
    origin_.Start();
    for (const std::string& name : FilesIn(source_.path())) {
      origin_.AddRoute("/" + name, Reply::Text(200, ReadFile(source_.Join(name))));
    }
  }
  void Record() {
    BinaryRunner record(RunOptions{.args = {"-url", origin_.Url("/master.m3u8"), "-event", "ev"},
                                   .work_dir = work_.path(),
                                   .env = Env()});
    ExitStatus st = record.Wait(120s);
    ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << record.Stderr();
  }
  std::map<std::string, std::string> Env() {
    auto env = QuietEnv();
    env["NAS_OUTPUT_PATH"] = work_.Join("data");  // the joiner reads the recording
    env["PROCESS_OUTPUT_DIR"] = work_.Join("out");
    return env;
  }

  TempDir source_;
  TempDir work_;
  HlsOrigin origin_;
};

TEST_F(AlternateAudio, RecordsTheRenditionInItsOwnFolderAndTheIndexPlaysBoth) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(Record());
  const std::string audio = work_.Join("data/ev/audio_group_aud_audio_1/recording.m3u8");
  EXPECT_EQ(StreamKinds(work_.Join("data/ev/90p/recording.m3u8")), "video");
  EXPECT_EQ(StreamKinds(audio), "audio");
  EXPECT_NEAR(DurationSeconds(audio), 3.0, 0.5);
  auto index = archive::ParseEventIndex(ReadFile(work_.Join("data/ev/index.m3u8")));
  ASSERT_TRUE(index);
  ASSERT_EQ(index->audio.size(), 1u);
  EXPECT_EQ(index->audio[0].label, "audio_group_aud_audio_1");
  EXPECT_TRUE(index->audio[0].is_default);
  ASSERT_EQ(index->variants.size(), 1u);
  EXPECT_EQ(index->variants[0].audio, "group_aud");
  EXPECT_EQ(StreamKinds(work_.Join("data/ev/index.m3u8")), "audio,video");
  EXPECT_NE(ReadFile(work_.Join("data/ev.json")).find("audio_group_aud_audio_1"),
            std::string::npos);
}

TEST_F(AlternateAudio, JoinedMp4HasTheVideoAndTheDefaultAudio) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(Record());
  BinaryRunner join(
      RunOptions{.args = {"-process", "-event", "ev"}, .work_dir = work_.path(), .env = Env()});
  ExitStatus st = join.Wait(120s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << join.Stderr() << join.Stdout();
  const std::string mp4 = work_.Join("out/ev/ev.mp4");
  EXPECT_EQ(StreamKinds(mp4), "audio,video");
  EXPECT_NEAR(StreamSeconds(mp4, "v"), 3.0, 1.0);
  EXPECT_NEAR(StreamSeconds(mp4, "a"), 3.0, 1.0);
}

// Fragmented MP4 all the way: recorded with its init sections, moved to a
// share, joined from there.
TEST_F(AlternateAudio, FragmentedStreamGoesThroughTheShareToAPlayableMp4) {
  ASSERT_NO_FATAL_FAILURE(Serve("-hls_segment_type fmp4 -hls_fmp4_init_filename init_%v.mp4"));
  TempDir share;
  auto env = Env();
  env["ENABLE_NAS_TRANSFER"] = "true";
  env["NAS_OUTPUT_PATH"] = share.path();
  env["LOG_DIR"] = work_.Join("logs");
  BinaryRunner record(RunOptions{.args = {"-url", origin_.Url("/master.m3u8"), "-event", "ev"},
                                 .work_dir = work_.path(),
                                 .env = env});
  // The share's playlists are finished once every file they list is there.
  auto finished = [&](const std::string& label) {
    return ReadFile(share.Join("ev/" + label + "/recording.m3u8")).ends_with("#EXT-X-ENDLIST\n");
  };
  bool moved = false;
  for (auto end = Clock::now() + 60s; !moved && Clock::now() < end;
       std::this_thread::sleep_for(200ms)) {
    moved = finished("90p") && finished("audio_group_aud_audio_1") &&
            ReadFile(share.Join("ev/index.m3u8")).find("AUDIO=") != std::string::npos;
  }
  ASSERT_TRUE(moved) << record.Stderr();
  ASSERT_TRUE(record.SendSignal(SIGINT));
  ExitStatus st = record.Wait(60s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << record.Stderr();
  EXPECT_NE(ReadFile(share.Join("ev/90p/recording.m3u8")).find("#EXT-X-MAP:URI="),
            std::string::npos);

  BinaryRunner join(
      RunOptions{.args = {"-process", "-event", "ev"}, .work_dir = work_.path(), .env = env});
  st = join.Wait(120s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << join.Stderr() << join.Stdout();
  const std::string mp4 = work_.Join("out/ev/ev.mp4");
  EXPECT_EQ(StreamKinds(mp4), "audio,video");
  EXPECT_NEAR(StreamSeconds(mp4, "v"), 3.0, 1.0);
  EXPECT_NEAR(StreamSeconds(mp4, "a"), 3.0, 1.0);
}

}  // namespace
}  // namespace segmill::testing
