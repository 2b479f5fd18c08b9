// Joining WebVTT segments into one document on the joined video's clock, and
// which recorded subtitles go with a video.
#include "pkg/processing/subtitles.h"

#include <gtest/gtest.h>

#include <tuple>

#include "tests/support/temp_dir.h"

namespace segmill::processing {
namespace {

TEST(JoinWebVtt, KeepsEachCueOnceOnTheVideosClockAndSkipsWhatIsNoCue) {
  const std::vector<SubtitleSegment> segments = {
      {0, 10, 2,
       "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n\n"
       "NOTE a note --> with an arrow\n\n"
       "00:19.000 --> 00:20.500\nbefore the video\n\n"
       "intro\n00:20.500 --> 00:22.500 align:start\nspans two\nlines\n"},
      {0, 11, 2,
       "WEBVTT\r\n\r\n00:20.500 --> 00:22.500 align:start\r\nspans two\r\nlines\r\n\r\n"
       "00:00:23.250 --> 00:00:24.000\n<b>later</b>\n"},
      {0, 12, 2, "not a subtitle document"},
      {0, 13, 2, ""},
  };
  // The first cue would run from -1 to 0.5, so its start is clamped to zero. The NOTE block yields
  // no cue although it contains an arrow, and the cue identifier "intro" is dropped while the
  // align setting stays.
  EXPECT_EQ(JoinWebVtt(segments, 20),
            "WEBVTT\n\n"
            "00:00:00.000 --> 00:00:00.500\nbefore the video\n\n"
            "00:00:00.500 --> 00:00:02.500 align:start\nspans two\nlines\n\n"
            "00:00:03.250 --> 00:00:04.000\n<b>later</b>\n");
  // The last two segments, one without a WEBVTT header and one empty, add nothing to the result.
  EXPECT_EQ(JoinWebVtt(segments, 21), JoinWebVtt({segments[0], segments[1]}, 21));
  // This cue ends at 20.5, before the video starts at 21, so it is left out whole.
  EXPECT_EQ(JoinWebVtt(segments, 21).find("before the video"), std::string::npos);
}

// A playlist a killed run left unfinished on the share may list a late
// segment after later ones; the document is still joined in order.
TEST(ReadSubtitleFolder, OrdersByEpochAndNumberWhateverTheListedOrder) {
  segmill::testing::TempDir dir;
  segmill::testing::WriteFile(dir.Join("a.vtt"), "A");
  segmill::testing::WriteFile(dir.Join("b.vtt"), "B");
  segmill::testing::WriteFile(dir.Join("c.vtt"), "C");
  // b.vtt takes number 5 from the media sequence; the SEGMILL tags then renumber c.vtt to epoch 1,
  // number 0, and a.vtt to epoch 0, number 4. The gap entry gives no segment.
  segmill::testing::WriteFile(dir.Join("recording.m3u8"),
                              "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:2,\nb.vtt\n"
                              "#SEGMILL-EPOCH:1\n#SEGMILL-SEQUENCE:0\n#EXTINF:2,\nc.vtt\n"
                              "#SEGMILL-EPOCH:0\n#SEGMILL-SEQUENCE:4\n#EXTINF:2,\na.vtt\n"
                              "#EXT-X-GAP\n#EXTINF:2,\nnone.vtt\n");
  const auto segments = ReadSubtitleFolder(dir.path());
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> got;
  for (const auto& s : segments) got.emplace_back(s.epoch, s.sequence, s.text);
  EXPECT_EQ(got, (std::vector<std::tuple<uint64_t, uint64_t, std::string>>{
                     {0, 4, "A"}, {0, 5, "B"}, {1, 0, "C"}}));
  // A folder that does not exist reads as no subtitles.
  EXPECT_TRUE(ReadSubtitleFolder(dir.Join("missing")).empty());
}

TEST(SubtitleOffset, CountsFromTheFirstRecordedSegmentsPlaceOnTheGrid) {
  const std::vector<SubtitleSegment> segments = {
      {0, 10, 2, ""}, {0, 11, 2, ""}, {0, 12, 1.5, ""}, {0, 13, 2, ""}};
  // Number 10 times the first segment's 2 seconds gives 20.
  EXPECT_DOUBLE_EQ(SubtitleOffset(segments, 0, 10), 20);
  // From there the recorded durations are added, 20 + 2 + 2 + 1.5, not 13 times 2.
  EXPECT_DOUBLE_EQ(SubtitleOffset(segments, 0, 13), 25.5);
  EXPECT_DOUBLE_EQ(SubtitleOffset(segments, 0, 3), 20);  // the video starts earlier
  EXPECT_DOUBLE_EQ(SubtitleOffset({}, 0, 4), 0);
}

TEST(SubtitleFolderFor, TakesTheDefaultRecordedRenditionOfTheVideosGroup) {
  const auto rendition = [](const char* group, const char* name, bool is_default) {
    archive::IndexedRendition r;
    r.group = group;
    r.name = name;
    r.is_default = is_default;
    r.label = std::string("subs_") + group + "_" + name;
    r.type = archive::kSubtitlesType;
    return r;
  };
  archive::EventIndex index;
  index.variants.resize(2);
  index.variants[0].label = "720p";
  index.variants[0].subtitles = "subs";
  index.variants[1].label = "360p";
  // The default "fr" belongs to another group, and "de" comes after "en", so neither the default
  // flag nor list order alone finds the right one.
  index.subtitles = {rendition("subs", "en", false), rendition("other", "fr", true),
                     rendition("subs", "de", true)};
  EXPECT_EQ(SubtitleFolderFor(index, "720p"), "subs_subs_de");
  // This variant names no subtitle group; 1080p below is not in the index at all.
  EXPECT_EQ(SubtitleFolderFor(index, "360p"), std::nullopt);
  EXPECT_EQ(SubtitleFolderFor(index, "1080p"), std::nullopt);
  // Removes "de", leaving the group without a default, so its remaining rendition is taken.
  index.subtitles.pop_back();
  EXPECT_EQ(SubtitleFolderFor(index, "720p"), "subs_subs_en");
}

}  // namespace
}  // namespace segmill::processing
