// Subtitles with the real binary: a master made by ffmpeg with a WebVTT
// subtitles rendition in group "subs". The recording keeps it in a folder of
// its own, moves it to the share with the video, lists it in the event index,
// and the joined MP4 carries its cues as a text track at the source's times.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/archive/recording_playlist.h"
#include "pkg/utils/paths.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/hls_origin.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

// The source's cues: "<start>-<end> <text>", times in milliseconds.
const std::vector<std::string> kCues = {"500-1500 first cue", "2500-3500 second cue",
                                        "4200-5800 third cue"};

constexpr const char* kSrt =
    "1\n00:00:00,500 --> 00:00:01,500\nfirst cue\n\n"
    "2\n00:00:02,500 --> 00:00:03,500\nsecond cue\n\n"
    "3\n00:00:04,200 --> 00:00:05,800\nthird cue\n";

// Four seconds of 160x90 video (out_0.m3u8) in one-second segments, with the
// cues above as the default WebVTT rendition of group "subs" (out_0_vtt.m3u8).
void MakeStream(const std::string& dir) {
  WriteFile(dir + "/cues.srt", kSrt);
  std::vector<std::string> argv;
  std::istringstream words(
      "ffmpeg -v error -f lavfi -i testsrc=size=160x90:rate=25:duration=4 -i " + dir +
      "/cues.srt -map 0:v -map 1:s -c:v libx264 -preset ultrafast -b:v 100k -g 25 -keyint_min 25 "
      "-sc_threshold 0 -c:s webvtt -f hls -hls_time 1 -hls_playlist_type vod -master_pl_name "
      "master.m3u8 -var_stream_map v:0,s:0,sgroup:subs");
  for (std::string w; words >> w;) argv.push_back(w);
  argv.push_back(dir + "/out_%v.m3u8");
  ProcessResult r = RunProcess(Context::Background(), argv, {.time_limit = 120s});
  ASSERT_TRUE(r.status.has_value()) << r.output;
  ::unlink((dir + "/cues.srt").c_str());
}

// The codec of each stream ffprobe finds, in order: "h264,mov_text".
std::string Codecs(const std::string& file) {
  ProcessResult r = RunProcess(
      Context::Background(),
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file},
      {.time_limit = 60s});
  EXPECT_TRUE(r.status.has_value()) << r.output;
  std::string joined;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) joined += (joined.empty() ? "" : ",") + line;
  }
  return joined;
}

// The cues of the MP4's text track as kCues writes them, read back by ffmpeg.
std::vector<std::string> CuesOf(const std::string& mp4) {
  ProcessResult r =
      RunProcess(Context::Background(),
                 {"ffmpeg", "-v", "error", "-i", mp4, "-map", "0:s:0", "-f", "webvtt", "-"},
                 {.time_limit = 60s});
  EXPECT_TRUE(r.status.has_value()) << r.output;
  std::vector<std::string> cues;
  std::istringstream lines(r.output);
  const auto ms = [](const std::string& t) {  // "mm:ss.ttt" or "hh:mm:ss.ttt"
    double seconds = 0;
    std::istringstream parts(t);
    for (std::string part; std::getline(parts, part, ':');)
      seconds = seconds * 60 + std::stod(part);
    return static_cast<int64_t>(std::llround(seconds * 1000));
  };
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" --> ");
    if (arrow == std::string::npos) continue;
    std::string text;
    std::getline(lines, text);
    cues.push_back(std::to_string(ms(line.substr(0, arrow))) + "-" +
                   std::to_string(ms(line.substr(arrow + 5, line.find(' ', arrow + 5)))) + " " +
                   text);
  }
  return cues;
}

class Subtitles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeStream(source_.path()));
    origin_.Start();
    for (const std::string& name : FilesIn(source_.path())) {
      origin_.AddRoute("/" + name, Reply::Text(200, ReadFile(source_.Join(name))));
    }
    env_ = QuietEnv();
    env_["ENABLE_NAS_TRANSFER"] = "true";
    env_["NAS_OUTPUT_PATH"] = share_.path();
    env_["PROCESS_OUTPUT_DIR"] = work_.Join("out");
    env_["LOG_DIR"] = work_.Join("logs");
  }

  // Records the event until the share holds both finished playlists and the
  // index naming the subtitles group.
  void RecordToTheShare() {
    BinaryRunner record(RunOptions{.args = {"-url", origin_.Url("/master.m3u8"), "-event", "ev"},
                                   .work_dir = work_.path(),
                                   .env = env_});
    auto finished = [&](const std::string& label) {
      return ReadFile(share_.Join("ev/" + label + "/recording.m3u8")).ends_with("#EXT-X-ENDLIST\n");
    };
    bool moved = false;
    for (auto end = Clock::now() + 60s; !moved && Clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      moved = finished("90p") && finished(kSubs) &&
              ReadFile(share_.Join("ev/index.m3u8")).find("SUBTITLES=") != std::string::npos;
    }
    ASSERT_TRUE(moved) << record.Stderr();
    ASSERT_TRUE(record.SendSignal(SIGINT));
    ExitStatus st = record.Wait(60s);
    ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << record.Stderr();
  }

  void Join() {
    BinaryRunner join(
        RunOptions{.args = {"-process", "-event", "ev"}, .work_dir = work_.path(), .env = env_});
    ExitStatus st = join.Wait(120s);
    ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << join.Stderr() << join.Stdout();
    join_stdout_ = join.Stdout();
  }

  static constexpr const char* kSubs = "subs_subs_subtitle_0";
  TempDir source_;
  TempDir work_;
  TempDir share_;
  HlsOrigin origin_;
  std::map<std::string, std::string> env_;
  std::string join_stdout_;
};

TEST_F(Subtitles, AreRecordedMovedIndexedAndJoinedAsATextTrackWithTheSourcesCues) {
  ASSERT_NO_FATAL_FAILURE(RecordToTheShare());
  auto index = archive::ParseEventIndex(ReadFile(share_.Join("ev/index.m3u8")));
  ASSERT_TRUE(index);
  ASSERT_EQ(index->subtitles.size(), 1u);
  EXPECT_EQ(index->subtitles[0].label, kSubs);
  EXPECT_EQ(index->subtitles[0].group, "subs");
  EXPECT_TRUE(index->subtitles[0].is_default);
  ASSERT_EQ(index->variants.size(), 1u);
  EXPECT_EQ(index->variants[0].subtitles, "subs");
  EXPECT_TRUE(utils::PathExists(share_.Join(std::string("ev/") + kSubs + "/seg_0.vtt")));

  ASSERT_NO_FATAL_FAILURE(Join());
  const std::string mp4 = work_.Join("out/ev/ev.mp4");
  EXPECT_EQ(Codecs(mp4), "h264,mov_text");
  EXPECT_EQ(CuesOf(mp4), kCues);
}

TEST_F(Subtitles, MissingFromTheShareGiveAWarningAndAnMp4WithoutThem) {
  ASSERT_NO_FATAL_FAILURE(RecordToTheShare());
  std::filesystem::remove_all(share_.Join(std::string("ev/") + kSubs));
  ASSERT_NO_FATAL_FAILURE(Join());
  EXPECT_EQ(Codecs(work_.Join("out/ev/ev.mp4")), "h264");
  EXPECT_NE(join_stdout_.find("No recorded subtitles in"), std::string::npos) << join_stdout_;
  EXPECT_NE(ReadFile(work_.Join("logs/processing.log"))
                .find("subtitles not found, video joined without them"),
            std::string::npos);
}

}  // namespace
}  // namespace segmill::testing
