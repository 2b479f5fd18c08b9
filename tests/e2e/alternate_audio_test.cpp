// Alternate audio with the real binary: a master made by ffmpeg whose video
// variant holds no sound and whose audio is a rendition of its own. The
// recording keeps the audio in a folder of its own and the event index plays
// both.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/media/recording_playlist.h"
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
  auto index = media::ParseEventIndex(ReadFile(work_.Join("data/ev/index.m3u8")));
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

}  // namespace
}  // namespace segmill::testing
