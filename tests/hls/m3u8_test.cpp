// Decoding master and media playlists.
#include "pkg/hls/m3u8.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace segmill::hls {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using namespace std::string_view_literals;

const MasterPlaylist& MustMaster(const Result<Playlist>& p) {
  static const MasterPlaylist kEmpty;
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  if (!p.has_value() || !p->IsMaster()) {
    ADD_FAILURE() << "not a master playlist";
    return kEmpty;
  }
  return *p->AsMaster();
}

const MediaPlaylist& MustMedia(const Result<Playlist>& p) {
  static const MediaPlaylist kEmpty;
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  if (!p.has_value() || !p->IsMedia()) {
    ADD_FAILURE() << "not a media playlist";
    return kEmpty;
  }
  return *p->AsMedia();
}

// ---- master playlists ----

TEST(MasterTest, VariantsOfBothKindsInTagOrderWithRenditionsApart) {
  auto p = Decode(R"(#EXTM3U
#EXT-X-VERSION:6
#EXT-X-INDEPENDENT-SEGMENTS
#EXT-X-STREAM-INF:BANDWIDTH=1280000,AVERAGE-BANDWIDTH=1000000,CODECS="avc1.4d401f,mp4a.40.2",RESOLUTION=1280x720,FRAME-RATE=29.970,AUDIO="aac"
low/index.m3u8
#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=86000,URI="low/iframe.m3u8",CODECS="avc1.4d401f"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",NAME="English, main",LANGUAGE="en",DEFAULT=YES,AUTOSELECT=YES,URI="audio/en.m3u8"
# a comment and an unknown tag may sit between a variant tag and its URI
#EXT-X-STREAM-INF:BANDWIDTH=4294967295,AUDIO="aac"
#EXT-X-VENDOR-THING:whatever
hi/index.m3u8
)");
  const MasterPlaylist& m = MustMaster(p);
  ASSERT_EQ(m.variants.size(), 3u);

  EXPECT_EQ(m.variants[0].uri, "low/index.m3u8");
  EXPECT_EQ(m.variants[0].bandwidth, 1280000u);
  EXPECT_EQ(m.variants[0].resolution, "1280x720");
  EXPECT_FALSE(m.variants[0].iframe);
  EXPECT_THAT(m.variants[0].attributes,
              ElementsAre(Pair("BANDWIDTH", "1280000"), Pair("AVERAGE-BANDWIDTH", "1000000"),
                          Pair("CODECS", "avc1.4d401f,mp4a.40.2"), Pair("RESOLUTION", "1280x720"),
                          Pair("FRAME-RATE", "29.970"), Pair("AUDIO", "aac")));

  EXPECT_EQ(m.variants[1].uri, "low/iframe.m3u8");
  EXPECT_EQ(m.variants[1].bandwidth, 86000u);
  EXPECT_TRUE(m.variants[1].iframe);
  EXPECT_EQ(m.variants[1].resolution, "");

  EXPECT_EQ(m.variants[2].uri, "hi/index.m3u8");
  EXPECT_EQ(m.variants[2].bandwidth, 4294967295u);
  EXPECT_EQ(m.variants[2].resolution, "");

  ASSERT_EQ(m.renditions.size(), 1u);
  EXPECT_EQ(m.renditions[0].type, "AUDIO");
  EXPECT_EQ(m.renditions[0].group_id, "aac");
  EXPECT_EQ(m.renditions[0].name, "English, main");
  EXPECT_EQ(m.renditions[0].uri, "audio/en.m3u8");
}

TEST(MasterTest, OtherMasterTagsAreAcceptedWhenWellFormed) {
  auto p = Decode(R"(#EXTM3U
#EXT-X-START:TIME-OFFSET=-12.5,PRECISE=YES
#EXT-X-SESSION-DATA:DATA-ID="com.example.title",VALUE="Live, now",LANGUAGE="en"
#EXT-X-SESSION-DATA:DATA-ID="com.example.lyrics",URI="lyrics.json"
#EXT-X-SESSION-KEY:METHOD=AES-128,URI="https://keys.example/k1",IV=0x00000000000000000000000000000001
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",NAME="English",URI="subs/en.m3u8"
#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID="cc",NAME="CC1",INSTREAM-ID="CC1"
#EXT-X-MEDIA:TYPE=VIDEO,GROUP-ID="cams",NAME="Main"
#EXT-X-STREAM-INF:BANDWIDTH=1,SUBTITLES="subs",CLOSED-CAPTIONS="cc",VIDEO="cams",HDCP-LEVEL=NONE,X-CUSTOM=1
a.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=2,CLOSED-CAPTIONS=NONE
b.m3u8
)");
  const MasterPlaylist& m = MustMaster(p);
  ASSERT_EQ(m.variants.size(), 2u);
  EXPECT_EQ(m.variants[1].uri, "b.m3u8");
  EXPECT_EQ(m.renditions.size(), 3u);
}

// ---- media playlists ----

TEST(MediaTest, LivePlaylistNumbersSegmentsFromTheMediaSequence) {
  auto p = Decode(R"(#EXTM3U
#EXT-X-VERSION:3
#EXT-X-TARGETDURATION:6
#EXT-X-MEDIA-SEQUENCE:2680
#EXTINF:5.005,
fileSequence2680.ts
#EXTINF:6,Title, with a comma
https://cdn.example/fileSequence2681.ts?token=a,b
)");
  const MediaPlaylist& m = MustMedia(p);
  EXPECT_EQ(m.media_sequence, 2680u);
  EXPECT_EQ(m.target_duration, 6.0);
  EXPECT_FALSE(m.closed);
  ASSERT_EQ(m.segments.size(), 2u);
  EXPECT_EQ(m.segments[0].uri, "fileSequence2680.ts");
  EXPECT_DOUBLE_EQ(m.segments[0].duration, 5.005);
  EXPECT_EQ(m.segments[0].title, "");
  EXPECT_EQ(m.segments[0].sequence, 2680u);
  EXPECT_EQ(m.segments[1].uri, "https://cdn.example/fileSequence2681.ts?token=a,b");
  EXPECT_EQ(m.segments[1].title, "Title, with a comma");
  EXPECT_EQ(m.segments[1].sequence, 2681u);
}

TEST(MediaTest, WithoutMediaSequenceNumbersFromZeroAndEndlistCloses) {
  auto p = Decode(
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXTINF:9.5,\na.ts\n#EXTINF:10,\nb.ts\n#EXT-X-ENDLIST\n");
  const MediaPlaylist& m = MustMedia(p);
  EXPECT_EQ(m.media_sequence, 0u);
  EXPECT_TRUE(m.closed);
  EXPECT_EQ(m.playlist_type, "VOD");
  ASSERT_EQ(m.segments.size(), 2u);
  EXPECT_EQ(m.segments[0].sequence, 0u);
  EXPECT_EQ(m.segments[1].sequence, 1u);
}

TEST(MediaTest, EmptyLivePlaylistIsValid) {
  auto p = Decode("#EXTM3U\n#EXT-X-TARGETDURATION:4\n");
  const MediaPlaylist& m = MustMedia(p);
  EXPECT_TRUE(m.segments.empty());
  EXPECT_EQ(m.target_duration, 4.0);
}

TEST(MediaTest, ByteOrderMarkCrlfBlankLinesAndTrailingBlanksChangeNothing) {
  const std::string plain =
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXTINF:4.0,first\nseg7.ts\n#EXTINF:3.5,\nseg8.ts\n#EXT-X-ENDLIST\n";
  const std::string messy =
      "\xEF\xBB\xBF#EXTM3U\r\n\r\n#EXT-X-TARGETDURATION:4 \r\n#EXT-X-MEDIA-SEQUENCE:7\t\r\n"
      "#EXTINF:4.0,first  \r\n\r\n   \r\nseg7.ts \r\n#EXTINF:3.5,\r\nseg8.ts\r\n#EXT-X-ENDLIST";
  auto pa = Decode(plain);
  auto pb = Decode(messy);
  const MediaPlaylist& a = MustMedia(pa);
  const MediaPlaylist& b = MustMedia(pb);
  ASSERT_EQ(a.segments.size(), 2u);
  ASSERT_EQ(b.segments.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a.segments[i].uri, b.segments[i].uri);
    EXPECT_EQ(a.segments[i].title, b.segments[i].title);
    EXPECT_EQ(a.segments[i].duration, b.segments[i].duration);
    EXPECT_EQ(a.segments[i].sequence, b.segments[i].sequence);
  }
  EXPECT_EQ(b.segments[0].title, "first");
  EXPECT_EQ(b.media_sequence, 7u);
  EXPECT_TRUE(b.closed);
}

TEST(MediaTest, ByteRangesKeysAndMapsApplyToTheRightSegments) {
  auto p = Decode(R"(#EXTM3U
#EXT-X-VERSION:7
#EXT-X-TARGETDURATION:4
#EXT-X-MAP:URI="init.mp4",BYTERANGE="720@0"
#EXT-X-KEY:METHOD=SAMPLE-AES,URI="skd://key1",KEYFORMAT="com.apple.streamingkeydelivery",KEYFORMATVERSIONS="1"
#EXT-X-PROGRAM-DATE-TIME:2024-05-06T07:08:09.500Z
#EXTINF:4,
#EXT-X-BYTERANGE:1000@720
main.mp4
#EXT-X-BYTERANGE:2000
#EXTINF:4,
main.mp4
#EXT-X-KEY:METHOD=NONE
#EXT-X-DISCONTINUITY
#EXT-X-MAP:URI="init2.mp4"
#EXTINF:4,
other.mp4
#EXT-X-GAP
#EXT-X-BITRATE:800
#EXTINF:4,
missing.mp4
#EXT-X-KEY:METHOD=AES-128,URI="key2",IV=0X1f
#EXTINF:4,
last.mp4
)");
  const MediaPlaylist& m = MustMedia(p);
  ASSERT_EQ(m.segments.size(), 5u);
  ASSERT_EQ(m.maps.size(), 2u);
  ASSERT_EQ(m.keys.size(), 2u);
  ASSERT_TRUE(m.maps[0].byterange.has_value());
  EXPECT_EQ(m.maps[0].byterange->length, 720u);
  EXPECT_FALSE(m.maps[1].byterange.has_value());
  EXPECT_EQ(m.keys[0].method, "SAMPLE-AES");
  EXPECT_EQ(m.keys[0].keyformat, "com.apple.streamingkeydelivery");
  EXPECT_EQ(m.keys[1].iv, "0X1f");

  const auto& s = m.segments;
  // A byte range without offset continues right after the previous one.
  ASSERT_TRUE(s[0].byterange && s[1].byterange);
  EXPECT_EQ(s[0].byterange->offset, 720u);
  EXPECT_EQ(s[0].byterange->length, 1000u);
  EXPECT_EQ(s[1].byterange->offset, 1720u);
  EXPECT_EQ(s[1].byterange->length, 2000u);
  EXPECT_FALSE(s[2].byterange.has_value());

  // Per-segment tags touch only the next segment.
  EXPECT_EQ(s[0].program_date_time, "2024-05-06T07:08:09.500Z");
  EXPECT_EQ(s[1].program_date_time, "");
  EXPECT_FALSE(s[1].discontinuity);
  EXPECT_TRUE(s[2].discontinuity);
  EXPECT_FALSE(s[3].discontinuity);
  EXPECT_TRUE(s[3].gap);
  EXPECT_FALSE(s[4].gap);

  // Maps and keys stay in effect until replaced; METHOD=NONE clears the key.
  EXPECT_EQ(s[0].map, 0u);
  EXPECT_EQ(s[1].map, 0u);
  EXPECT_EQ(s[2].map, 1u);
  EXPECT_EQ(s[4].map, 1u);
  EXPECT_EQ(s[0].key, 0u);
  EXPECT_EQ(s[1].key, 0u);
  EXPECT_EQ(s[2].key, std::nullopt);
  EXPECT_EQ(s[3].key, std::nullopt);
  EXPECT_EQ(s[4].key, 1u);
}

TEST(MediaTest, LowLatencyAndOtherMediaTagsAreAccepted) {
  auto p = Decode(R"(#EXTM3U
#EXT-X-TARGETDURATION:4
#EXT-X-VERSION:9
#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,CAN-SKIP-UNTIL=24.0,PART-HOLD-BACK=3.0
#EXT-X-PART-INF:PART-TARGET=1.004
#EXT-X-MEDIA-SEQUENCE:100
#EXT-X-DISCONTINUITY-SEQUENCE:3
#EXT-X-ALLOW-CACHE:NO
#EXT-X-I-FRAMES-ONLY
#EXT-X-SKIP:SKIPPED-SEGMENTS=10
#EXT-X-DATERANGE:ID="ad-1",CLASS="com.example.ad",START-DATE="2024-05-06T07:08:09Z",DURATION=30.0,SCTE35-OUT=0xFC002F,X-COM-EXAMPLE-ID="a"
#EXTINF:4.0,
seg110.mp4
#EXT-X-PART:DURATION=1.0,URI="seg111.0.mp4",INDEPENDENT=YES
#EXT-X-PART:DURATION=1.0,URI="seg111.1.mp4",BYTERANGE="500@0"
#EXT-X-PRELOAD-HINT:TYPE=PART,URI="seg111.2.mp4"
#EXT-X-RENDITION-REPORT:URI="../alt/index.m3u8",LAST-MSN=110,LAST-PART=1
)");
  const MediaPlaylist& m = MustMedia(p);
  EXPECT_EQ(m.skipped_segments, 10u);
  EXPECT_EQ(m.discontinuity_sequence, 3u);
  EXPECT_TRUE(m.iframes_only);
  ASSERT_EQ(m.segments.size(), 1u);
  // The skipped segments come before the listed ones.
  EXPECT_EQ(m.segments[0].sequence, 110u);
}

TEST(MediaTest, LargeNumbersInTheInputAllocateNothing) {
  auto p = Decode(
      "#EXTM3U\n#EXT-X-TARGETDURATION:18446744073709551615\n"
      "#EXT-X-MEDIA-SEQUENCE:18446744073709551614\n#EXT-X-SKIP:SKIPPED-SEGMENTS=1\n"
      "#EXT-X-BYTERANGE:18446744073709551615@0\n#EXTINF:99999999999999999999.5,\na.ts\n");
  const MediaPlaylist& m = MustMedia(p);
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segments[0].sequence, 18446744073709551615u);
  EXPECT_EQ(m.segments[0].byterange->length, 18446744073709551615u);
}

TEST(DecodeTest, CommentsAndUnknownTagsAreIgnoredInBothKinds) {
  for (std::string_view text : {
           "#EXTM3U\n# comment\n#EXT-X-FUTURE:A=\"unclosed\n#EXTFOO\n#EXT-X-TARGETDURATION:2\n",
           "#EXTM3U\n#comment\n#EXT-X-CONTENT-STEERING:nonsense\n#EXT-X-STREAM-INF:BANDWIDTH=1\n"
           "v.m3u8\n",
       }) {
    auto p = Decode(text);
    EXPECT_TRUE(p.has_value()) << text << ": " << p.error().Message();
  }
}

// ---- errors ----

struct BadPlaylist {
  std::string_view name;
  std::string_view text;
  std::string_view message;  // expected part of the error text
  friend void PrintTo(const BadPlaylist& b, std::ostream* os) { *os << b.name; }
};

class DecodeErrorTest : public ::testing::TestWithParam<BadPlaylist> {};

TEST_P(DecodeErrorTest, Fails) {
  auto p = Decode(GetParam().text);
  ASSERT_FALSE(p.has_value()) << "accepted:\n" << GetParam().text;
  EXPECT_THAT(p.error().Message(), HasSubstr(GetParam().message));
  EXPECT_THAT(p.error().Message(), ::testing::StartsWith("m3u8: "));
}

INSTANTIATE_TEST_SUITE_P(
    Header, DecodeErrorTest,
    ::testing::Values(
        BadPlaylist{"Empty", "", "missing #EXTM3U"},
        BadPlaylist{"NoHeader", "#EXT-X-TARGETDURATION:10\n#EXTINF:1,\na.ts\n", "missing #EXTM3U"},
        BadPlaylist{"BlankLineBeforeHeader", "\n#EXTM3U\n#EXT-X-TARGETDURATION:10\n",
                    "missing #EXTM3U"},
        BadPlaylist{"HeaderWithSuffix", "#EXTM3U8\n#EXT-X-TARGETDURATION:10\n", "missing #EXTM3U"},
        BadPlaylist{"OnlyHeader", "#EXTM3U\n", "cannot tell master from media"},
        BadPlaylist{"OnlyNeutralTags", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n",
                    "cannot tell master from media"},
        BadPlaylist{"SecondHeader", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTM3U\n",
                    "line 3: #EXTM3U after the first line"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Structure, DecodeErrorTest,
    ::testing::Values(
        BadPlaylist{"MasterThenMediaTag",
                    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n#EXTINF:1,\nb.ts\n",
                    "line 4: #EXTINF in a master playlist (#EXT-X-STREAM-INF on line 2)"},
        BadPlaylist{"MediaThenMasterTag",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\","
                    "NAME=\"a\"\n",
                    "line 3: #EXT-X-MEDIA in a media playlist"},
        BadPlaylist{"ExtinfAtEnd", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\n",
                    "line 3: #EXTINF without uri line"},
        BadPlaylist{"ExtinfThenExtinf",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\n#EXTINF:1,\na.ts\n",
                    "line 3: #EXTINF without uri line"},
        BadPlaylist{"StreamInfAtEnd", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n\n# note\n",
                    "line 2: #EXT-X-STREAM-INF without uri line"},
        BadPlaylist{"StreamInfThenTag",
                    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2\n"
                    "a.m3u8\n",
                    "line 2: #EXT-X-STREAM-INF without uri line"},
        BadPlaylist{"UriWithoutTag", "#EXTM3U\n#EXT-X-TARGETDURATION:10\na.ts\n",
                    "line 3: uri line without #EXTINF"},
        BadPlaylist{"MissingTargetDuration", "#EXTM3U\n#EXTINF:1,\na.ts\n",
                    "without #EXT-X-TARGETDURATION"},
        BadPlaylist{"RepeatedTargetDuration",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-TARGETDURATION:6\n",
                    "line 3: repeated #EXT-X-TARGETDURATION"},
        BadPlaylist{
            "MediaSequenceAfterSegment",
            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\na.ts\n#EXT-X-MEDIA-SEQUENCE:5\n",
            "line 5: #EXT-X-MEDIA-SEQUENCE after the first segment"},
        BadPlaylist{
            "SequenceOverflow",
            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n"
            "#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n",
            "media sequence numbers overflow"},
        BadPlaylist{
            "SkipOverflow",
            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n"
            "#EXT-X-SKIP:SKIPPED-SEGMENTS=1\n#EXTINF:1,\na.ts\n",
            "media sequence numbers overflow"},
        BadPlaylist{"RangeWithoutOffsetFirst",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-BYTERANGE:100\n#EXTINF:1,\na.ts\n",
                    "line 3: #EXT-X-BYTERANGE without offset"},
        BadPlaylist{"RangeWithoutOffsetOtherUri",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-BYTERANGE:100@0\n#EXTINF:1,\na.ts\n"
                    "#EXT-X-BYTERANGE:100\n#EXTINF:1,\nb.ts\n",
                    "line 6: #EXT-X-BYTERANGE without offset"},
        BadPlaylist{"RangePastEnd",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-BYTERANGE:2@18446744073709551615\n"
                    "#EXTINF:1,\na.ts\n",
                    "line 3: #EXT-X-BYTERANGE ends past"},
        BadPlaylist{"AudioGroupWithoutMedia",
                    "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"en\"\n"
                    "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"ac3\"\na.m3u8\n",
                    "line 3: #EXT-X-STREAM-INF AUDIO group \"ac3\" has no #EXT-X-MEDIA"},
        BadPlaylist{"GroupOfOtherType",
                    "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"en\"\n"
                    "#EXT-X-STREAM-INF:BANDWIDTH=1,SUBTITLES=\"g\"\na.m3u8\n",
                    "SUBTITLES group \"g\""}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Lines, DecodeErrorTest,
    ::testing::Values(
        BadPlaylist{"NulInUri", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\na\0.ts\n"sv,
                    "line 4: control character"},
        BadPlaylist{"TabInsideTitle", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,a\tb\na.ts\n",
                    "line 3: control character"},
        BadPlaylist{"BareCarriageReturnInside",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\na\r.ts\n",
                    "line 4: control character"},
        BadPlaylist{"InvalidUtf8Title",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,caf\xE9\na.ts\n",
                    "line 3: invalid utf-8"},
        BadPlaylist{"LeadingWhitespace", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n #EXTINF:1,\na.ts\n",
                    "line 3: leading whitespace"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    MalformedTags, DecodeErrorTest,
    ::testing::Values(
        BadPlaylist{"ExtinfNoComma", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10\na.ts\n",
                    "line 3: malformed #EXTINF"},
        BadPlaylist{"ExtinfNoValue", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF\na.ts\n",
                    "line 3: malformed #EXTINF"},
        BadPlaylist{"ExtinfWord", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:ten,\na.ts\n",
                    "line 3: malformed #EXTINF duration"},
        BadPlaylist{"ExtinfNegative", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:-1,\na.ts\n",
                    "line 3: malformed #EXTINF duration"},
        BadPlaylist{"ExtinfEmpty", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:,\na.ts\n",
                    "line 3: malformed #EXTINF duration"},
        BadPlaylist{"ExtinfExponent", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1e1,\na.ts\n",
                    "line 3: malformed #EXTINF duration"},
        BadPlaylist{"TargetDurationFraction", "#EXTM3U\n#EXT-X-TARGETDURATION:10.5\n",
                    "line 2: malformed #EXT-X-TARGETDURATION"},
        BadPlaylist{"MediaSequenceSigned",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:-1\n",
                    "line 3: malformed #EXT-X-MEDIA-SEQUENCE"},
        BadPlaylist{"MediaSequenceTrailingJunk",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:12a\n",
                    "line 3: malformed #EXT-X-MEDIA-SEQUENCE"},
        BadPlaylist{
            "MediaSequenceOverflow",
            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:18446744073709551616\n",
            "line 3: malformed #EXT-X-MEDIA-SEQUENCE"},
        BadPlaylist{"EndlistWithValue", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-ENDLIST:YES\n",
                    "line 3: malformed #EXT-X-ENDLIST"},
        BadPlaylist{"PlaylistTypeLive",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-PLAYLIST-TYPE:LIVE\n",
                    "line 3: malformed #EXT-X-PLAYLIST-TYPE"},
        BadPlaylist{"ByteRangeJunk",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-BYTERANGE:10@\n#EXTINF:1,\na.ts\n",
                    "line 3: malformed #EXT-X-BYTERANGE"},
        BadPlaylist{
            "ProgramDateTimeNoZone",
            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-PROGRAM-DATE-TIME:2024-05-06T07:08:09\n",
            "line 3: malformed #EXT-X-PROGRAM-DATE-TIME"},
        BadPlaylist{"VersionWord", "#EXTM3U\n#EXT-X-VERSION:three\n#EXT-X-TARGETDURATION:10\n",
                    "line 2: malformed #EXT-X-VERSION"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Attributes, DecodeErrorTest,
    ::testing::Values(
        BadPlaylist{
            "StreamInfUnclosedQuote",
            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1\na.m3u8\n",
            "line 2: malformed #EXT-X-STREAM-INF attribute list: unterminated quoted value"},
        BadPlaylist{"StreamInfLowercaseName", "#EXTM3U\n#EXT-X-STREAM-INF:bandwidth=1\na.m3u8\n",
                    "line 2: malformed #EXT-X-STREAM-INF attribute list"},
        BadPlaylist{"StreamInfRepeatedName",
                    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,BANDWIDTH=2\na.m3u8\n",
                    "repeated attribute BANDWIDTH"},
        BadPlaylist{"StreamInfEmpty", "#EXTM3U\n#EXT-X-STREAM-INF:\na.m3u8\n",
                    "line 2: malformed #EXT-X-STREAM-INF attribute list"},
        BadPlaylist{"StreamInfNoBandwidth", "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=1x1\na.m3u8\n",
                    "line 2: #EXT-X-STREAM-INF without BANDWIDTH"},
        BadPlaylist{"BandwidthPast32Bits",
                    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=4294967296\na.m3u8\n",
                    "line 2: malformed #EXT-X-STREAM-INF attribute BANDWIDTH"},
        BadPlaylist{"BandwidthQuoted", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=\"1\"\na.m3u8\n",
                    "malformed #EXT-X-STREAM-INF attribute BANDWIDTH"},
        BadPlaylist{"ResolutionWithoutHeight",
                    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1920\na.m3u8\n",
                    "malformed #EXT-X-STREAM-INF attribute RESOLUTION"},
        BadPlaylist{"CodecsUnquoted",
                    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=avc1\na.m3u8\n",
                    "malformed #EXT-X-STREAM-INF attribute CODECS"},
        BadPlaylist{"IFrameWithoutUri", "#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1\n",
                    "line 2: #EXT-X-I-FRAME-STREAM-INF without URI"},
        BadPlaylist{"IFrameEmptyUri", "#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"\"\n",
                    "malformed #EXT-X-I-FRAME-STREAM-INF attribute URI"},
        BadPlaylist{"MediaBadType", "#EXTM3U\n#EXT-X-MEDIA:TYPE=SOUND,GROUP-ID=\"a\",NAME=\"a\"\n",
                    "malformed #EXT-X-MEDIA attribute TYPE"},
        BadPlaylist{"MediaWithoutName", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\"\n",
                    "#EXT-X-MEDIA without NAME"},
        BadPlaylist{"CaptionsWithUri",
                    "#EXTM3U\n#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"c\",NAME=\"c\","
                    "INSTREAM-ID=\"CC1\",URI=\"c.m3u8\"\n",
                    "URI with CLOSED-CAPTIONS"},
        BadPlaylist{"SubtitlesWithoutUri",
                    "#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"s\"\n",
                    "#EXT-X-MEDIA without URI"},
        BadPlaylist{"MediaDefaultMaybe",
                    "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"a\",DEFAULT=MAYBE\n",
                    "malformed #EXT-X-MEDIA attribute DEFAULT"},
        BadPlaylist{"SessionDataValueAndUri",
                    "#EXTM3U\n#EXT-X-SESSION-DATA:DATA-ID=\"d\",VALUE=\"v\",URI=\"u\"\n",
                    "exactly one of VALUE and URI"},
        BadPlaylist{"SessionKeyNone", "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=NONE\n",
                    "malformed #EXT-X-SESSION-KEY attribute METHOD"},
        BadPlaylist{"KeyWithoutUri",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-KEY:METHOD=AES-128\n",
                    "line 3: #EXT-X-KEY without URI"},
        BadPlaylist{"KeyNoneWithUri",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-KEY:METHOD=NONE,URI=\"k\"\n",
                    "METHOD=NONE with attributes"},
        BadPlaylist{"KeyIvTooLong",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\","
                    "IV=0x000000000000000000000000000000001\n",
                    "malformed #EXT-X-KEY attribute IV"},
        BadPlaylist{"MapWithoutUri",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MAP:BYTERANGE=\"1@0\"\n",
                    "#EXT-X-MAP without URI"},
        BadPlaylist{"MapRangeUnquoted",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=1@0\n",
                    "malformed #EXT-X-MAP attribute BYTERANGE"},
        BadPlaylist{"StartWithoutOffset", "#EXTM3U\n#EXT-X-START:PRECISE=YES\n",
                    "#EXT-X-START without TIME-OFFSET"},
        BadPlaylist{"DateRangeBadDate",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-DATERANGE:ID=\"x\","
                    "START-DATE=\"yesterday\"\n",
                    "malformed #EXT-X-DATERANGE attribute START-DATE"},
        BadPlaylist{"PartWithoutDuration",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-PART:URI=\"p.mp4\"\n",
                    "#EXT-X-PART without DURATION"},
        BadPlaylist{
            "PreloadHintBadType",
            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-PRELOAD-HINT:TYPE=SEGMENT,URI=\"p\"\n",
            "malformed #EXT-X-PRELOAD-HINT attribute TYPE"},
        BadPlaylist{
            "ServerControlYesOnly",
            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=NO\n",
            "malformed #EXT-X-SERVER-CONTROL attribute CAN-BLOCK-RELOAD"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace segmill::hls
