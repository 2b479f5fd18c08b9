// Fragmented MP4 recorded with its init sections: the real ffmpeg packages a
// stream, the origin serves it, and a poller records it.
#include <gtest/gtest.h>

#include "pkg/archive/layout.h"

#include <atomic>
#include <set>
#include <string>

#include <fmt/format.h>

#include "pkg/archive/naming.h"
#include "pkg/archive/recording_playlist.h"
#include "pkg/media/stream.h"
#include "pkg/utils/paths.h"
#include "tests/media/recording_fixture.h"
#include "tests/support/hls_origin.h"
#include "tests/support/hls_package.h"
#include "tests/support/temp_dir.h"

namespace segmill::media {
namespace {

using namespace std::chrono_literals;
using segmill::testing::Fault;
using segmill::testing::HlsOrigin;
using segmill::testing::ReadFile;
using segmill::testing::Reply;
using segmill::testing::TempDir;

using InitSectionTest = RecordingTest;

TEST_F(InitSectionTest, FragmentedMp4IsRecordedWithItsInitSectionOnce) {
  const std::string src = dir_.Join("src");
  segmill::testing::MakeHlsPackage(src, {.segment_type = "fmp4"});
  segmill::testing::ServeFolder(origin_, "/f", src);
  const auto segments = segmill::testing::PackageSegments(src);
  ASSERT_EQ(segments.size(), 3u);

  Record("/f/index.m3u8");

  const std::string init = archive::InitSectionName(origin_.Url("/f/init.mp4"));
  EXPECT_EQ(origin_.RequestCount("/f/init.mp4"), 1);
  EXPECT_EQ(Stored(init), ReadFile(src + "/init.mp4"));
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(Stored(archive::SegmentFileName({0, i}, ".m4s")), ReadFile(src + "/" + segments[i]))
        << segments[i];
  }

  // The recording playlist names the section before the first segment, and a
  // player plays it whole.
  const std::string text = Stored(std::string(archive::kRecordingPlaylistName));
  const auto map = text.find(fmt::format("#EXT-X-MAP:URI=\"{}\"", init));
  ASSERT_NE(map, std::string::npos) << text;
  EXPECT_LT(map, text.find("seg_0.m4s"));
  archive::RecordingContents contents = Recorded();
  ASSERT_EQ(contents.segments.size(), 3u);
  for (const auto& s : contents.segments) EXPECT_EQ(s.init, init);
  const std::string duration = segmill::testing::RunTool(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
       dir_.Join("rec/90p/") + std::string(archive::kRecordingPlaylistName)});
  EXPECT_NEAR(std::stod(duration), 3.0, 0.3) << duration;

  // The section counts like a segment, in /status and in the manifest.
  EXPECT_EQ(Status().SegmentsOK, 4);
  EXPECT_EQ(Status().SegmentsFailed, 0);
  std::set<std::string> listed;
  for (const auto& item : writer_->Segments()) listed.insert(item.SeqNo);
  EXPECT_EQ(listed, (std::set<std::string>{"0", "1", "2", init}));
}

// A section that fails is fetched again with the next load of the playlist,
// and its segments wait for it; a new section later in the stream is stored
// as well, each once.
TEST_F(InitSectionTest, FailedSectionIsRetriedAtTheNextLoadAndANewOneIsStoredToo) {
  std::atomic<int> loads{0};
  origin_.AddHandler("/m/index.m3u8", [&](const auto&) {
    std::string text =
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MAP:URI=\"a.mp4\"\n"
        "#EXTINF:1,\nseg_0.m4s\n#EXTINF:1,\nseg_1.m4s\n";
    if (loads++ > 0) {
      text +=
          "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"b.mp4\"\n#EXTINF:1,\nseg_2.m4s\n"
          "#EXT-X-ENDLIST\n";
    }
    return Reply::Text(200, text);
  });
  for (const char* name : {"a.mp4", "b.mp4", "seg_0.m4s", "seg_1.m4s", "seg_2.m4s"}) {
    origin_.AddRoute(std::string("/m/") + name, Reply::Text(200, name));
  }
  origin_.AddFault("/m/a.mp4", Fault::HttpError(503).Times(1));

  Record("/m/index.m3u8");

  EXPECT_EQ(origin_.RequestCount("/m/a.mp4"), 2);
  EXPECT_EQ(origin_.RequestCount("/m/b.mp4"), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(origin_.RequestCount(fmt::format("/m/seg_{}.m4s", i)), 1) << i;
  }
  const std::string a = archive::InitSectionName(origin_.Url("/m/a.mp4"));
  const std::string b = archive::InitSectionName(origin_.Url("/m/b.mp4"));
  EXPECT_EQ(Stored(a), "a.mp4");
  EXPECT_EQ(Stored(b), "b.mp4");
  archive::RecordingContents contents = Recorded();
  ASSERT_EQ(contents.segments.size(), 3u);
  EXPECT_EQ(contents.segments[0].init, a);
  EXPECT_EQ(contents.segments[1].init, a);
  EXPECT_EQ(contents.segments[2].init, b);
  EXPECT_EQ(Status().SegmentsOK, 5);
  EXPECT_EQ(Status().SegmentsFailed, 1);
}

// In a closed playlist no reload brings the section back: its segments are
// failures, never fetched, and the poller still ends.
TEST_F(InitSectionTest, SegmentsOfASectionThatNeverArrivesFailInAClosedPlaylist) {
  origin_.AddRoute("/c/index.m3u8",
                   Reply::Text(200,
                               "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MAP:URI=\"init.mp4\"\n"
                               "#EXTINF:1,\nseg_0.m4s\n#EXTINF:1,\nseg_1.m4s\n#EXT-X-ENDLIST\n"));
  origin_.AddRoute("/c/init.mp4", Reply::Text(404, "gone"));
  origin_.AddRoute("/c/seg_0.m4s", Reply::Text(200, "0"));
  origin_.AddRoute("/c/seg_1.m4s", Reply::Text(200, "1"));

  Record("/c/index.m3u8");

  EXPECT_EQ(origin_.RequestCount("/c/seg_0.m4s"), 0);
  EXPECT_EQ(Status().SegmentsOK, 0);
  EXPECT_EQ(Status().SegmentsFailed, 3);
  EXPECT_FALSE(utils::PathExists(dir_.Join("rec/90p")));
}

}  // namespace
}  // namespace segmill::media
