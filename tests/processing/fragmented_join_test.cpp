// A real ffmpeg joins fragmented MP4 from the share: ffmpeg's own HLS output
// (init sections and .m4s fragments, two video variants and the audio as a
// rendition of its own) laid out as the recorder would, with its recording
// playlists and event index.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pkg/archive/recording_playlist.h"
#include "pkg/utils/paths.h"
#include "tests/processing/processing_fixture.h"

namespace segmill::processing::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSegments = 4;  // one second each

// ffmpeg's fragmented HLS output, made once for the suite: out_0 (160x90
// video), out_1 (128x72 video) and out_2 (the audio, default rendition).
class FragmentedJoin : public ProcessingTest {
 protected:
  static void SetUpTestSuite() {
    source_ = new TempDir();
    std::vector<std::string> argv;
    std::istringstream words(
        "ffmpeg -v error -f lavfi -i testsrc=size=160x90:rate=25:duration=4 -f lavfi -i "
        "sine=frequency=440:sample_rate=22050:duration=4 -filter_complex "
        "[0:v]split=2[a][b];[b]scale=128:72[c] -map [a] -map [c] -map 1:a -c:v libx264 -preset "
        "ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac -b:a 32k -ac 1 -f hls -hls_time "
        "1 -hls_playlist_type vod -hls_segment_type fmp4 -hls_fmp4_init_filename init_%v.mp4");
    for (std::string w; words >> w;) argv.push_back(w);
    argv.insert(argv.end(), {"-var_stream_map", "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud",
                             source_->Join("out_%v.m3u8")});
    ProcessResult r = RunProcess(Context::Background(), argv, {.time_limit = 120s});
    made_ = r.status.has_value();
    if (!made_) ADD_FAILURE() << r.output;
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "ffmpeg made no media";
    cfg_.Processing.FFmpegPath = "ffmpeg";
  }

  // Puts stream `v` of ffmpeg's output into the share's folder `label` with a
  // recording playlist listing the sequence numbers `listed`.
  void Place(int v, const std::string& label, const std::vector<int>& listed) {
    const std::string init = "init_" + std::to_string(v) + ".mp4";
    Put("ev/" + label + "/" + init, ReadFile(source_->Join(init)));
    std::vector<archive::RecordedSegment> recorded;
    for (int seq : listed) {
      const std::string file = "out_" + std::to_string(v) + std::to_string(seq) + ".m4s";
      Put("ev/" + label + "/" + file, ReadFile(source_->Join(file)));
      recorded.push_back({static_cast<uint64_t>(seq), 1.0, file, false, init});
    }
    Put("ev/" + label + "/recording.m3u8", archive::RenderRecordingPlaylist(recorded, true));
  }
  void PutIndex(const std::vector<archive::IndexedVariant>& variants) {
    Put("ev/index.m3u8",
        archive::RenderEventIndex(variants, {{"aud", "audio_2", "", "", true, true, "audio_aud"}}));
  }
  std::string Joined() const { return out_.Join("ev/ev.mp4"); }

  static inline TempDir* source_ = nullptr;
  static inline bool made_ = false;
};

const std::vector<int> kAll = {0, 1, 2, 3};

TEST_F(FragmentedJoin, InitSectionGoesBeforeItsFragmentsAndTheDefaultAudioIsMapped) {
  Place(0, "360p", kAll);
  Place(2, "audio_aud", kAll);
  PutIndex({{"360p", 300000, "160x90", "aud"}});
  auto st = Service("ev")->Start(Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << stdout_;

  EXPECT_NEAR(std::stod(Probe(Joined(), "stream=duration", "v")), kSegments, 1.0);
  EXPECT_NEAR(std::stod(Probe(Joined(), "stream=duration", "a")), kSegments, 1.0);
  EXPECT_EQ(Probe(Joined(), "stream=width", "v"), "160");
  EXPECT_NE(stdout_.find("Audio path: "), std::string::npos) << stdout_;
  // The parts were written on disk and are gone again; the lists stay.
  for (const auto& name : {"ev.part1.mp4", "ev.audio.part1.mp4"}) {
    EXPECT_FALSE(utils::PathExists(out_.Join(std::string("ev/") + name))) << name;
  }
  EXPECT_NE(ReadFile(out_.Join("ev/ev.txt")).find("ev.part1.mp4"), std::string::npos);
  EXPECT_EQ(registry_.TakeSnapshot().Processing.SegmentsFound, kSegments);
}

TEST_F(FragmentedJoin, RunsOfOtherInitSectionsAreJoinedAsPartsWithAWarning) {
  // 360p is preferred but lost number 2, which 240p fills in: three runs, two
  // init sections of different frame sizes.
  Place(0, "360p", {0, 1, 3});
  Place(1, "240p", kAll);
  Place(2, "audio_aud", kAll);
  PutIndex({{"360p", 300000, "160x90", "aud"}, {"240p", 200000, "128x72", "aud"}});
  auto st = Service("ev")->Start(Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << stdout_;

  EXPECT_NEAR(std::stod(Probe(Joined(), "format=duration")), kSegments, 1.0);
  EXPECT_EQ(Probe(Joined(), "stream=codec_type", "a"), "audio");
  // Every part decodes, including the one of the other frame size.
  ProcessResult decode =
      RunProcess(Context::Background(),
                 {"ffmpeg", "-v", "error", "-i", Joined(), "-f", "null", "-"}, {.time_limit = 60s});
  EXPECT_TRUE(decode.status.has_value()) << decode.output;
  EXPECT_NE(LogText().find("init section changes within the joined segments"), std::string::npos)
      << LogText();
  std::string list = ReadFile(out_.Join("ev/ev.txt"));
  EXPECT_NE(list.find("ev.part3.ts"), std::string::npos) << list;
  EXPECT_FALSE(utils::PathExists(out_.Join("ev/ev.part3.ts")));
}

TEST_F(FragmentedJoin, MissingAudioJoinsTheVideoAloneAndSaysSo) {
  Place(0, "360p", kAll);
  PutIndex({{"360p", 300000, "160x90", "aud"}});
  auto st = Service("ev")->Start(Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << stdout_;
  EXPECT_EQ(Probe(Joined(), "stream=codec_type"), "video");
  EXPECT_NE(stdout_.find("No recorded audio in audio_aud"), std::string::npos) << stdout_;
}

}  // namespace
}  // namespace segmill::processing::testing
