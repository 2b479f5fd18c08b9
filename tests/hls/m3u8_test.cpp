// Decoding master and media playlists, the tidy ones and the ones real servers
// send.
#include "pkg/hls/m3u8.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace segmill::hls {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::SizeIs;
using namespace std::string_view_literals;

// Unwraps a decoding that has to be a master playlist. The reference points into `p`, so `p` must
// outlive it; a temporary is good only until the end of the full expression. On a mismatch the
// test is marked failed and gets a static empty playlist, so the caller can go on without
// dereferencing an error or a null pointer.
const MasterPlaylist& MustMaster(const Result<Playlist>& p) {
  static const MasterPlaylist kEmpty;
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  if (!p.has_value() || !p->IsMaster()) {
    ADD_FAILURE() << "not a master playlist";
    return kEmpty;
  }
  return *p->AsMaster();
}

// The media counterpart of MustMaster, with the same lifetime rule. Since the fallback has no
// segments, maps or keys, callers check sizes with ASSERT or index with at() before reading an
// element.
const MediaPlaylist& MustMedia(const Result<Playlist>& p) {
  static const MediaPlaylist kEmpty;
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  if (!p.has_value() || !p->IsMedia()) {
    ADD_FAILURE() << "not a media playlist";
    return kEmpty;
  }
  return *p->AsMedia();
}

// What the recorder takes from a playlist, one line per variant or segment:
// "<uri> <bandwidth> <resolution>" and "<sequence> <uri>[ <length>@<offset>]".
std::vector<std::string> Summary(const Playlist& p) {
  std::vector<std::string> lines;
  if (const MasterPlaylist* m = p.AsMaster()) {
    for (const VariantStream& v : m->variants) {
      // A variant without a resolution still gets the separating blank, which is why expected
      // lines such as "a.m3u8 1 " end in a space.
      lines.push_back(fmt::format("{} {} {}", v.uri, v.bandwidth, v.resolution));
    }
  } else {
    // Whatever is not a master is read as media without a further check. An error result must be
    // ruled out before calling, since this function takes the playlist itself.
    for (const MediaSegment& s : p.AsMedia()->segments) {
      std::string line = fmt::format("{} {}", s.sequence, s.uri);
      // The offset printed here is the resolved one: a tag that gave only a length already carries
      // the position computed by the decoder.
      if (s.byterange) line += fmt::format(" {}@{}", s.byterange->length, s.byterange->offset);
      lines.push_back(std::move(line));
    }
  }
  return lines;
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
  // The comment line and the unknown vendor tag between the last variant tag and its URI must
  // neither break the pair nor cause a warning.
  EXPECT_THAT(p->warnings, IsEmpty());
  // I-frame streams count as variants and take their place by tag order, so the one from the
  // middle of the text is at index 1. The audio rendition is not among them.
  ASSERT_EQ(m.variants.size(), 3u);
  EXPECT_EQ(m.variants[0].uri, "low/index.m3u8");
  EXPECT_EQ(m.variants[0].bandwidth, 1280000u);
  EXPECT_EQ(m.variants[0].resolution, "1280x720");
  EXPECT_FALSE(m.variants[0].iframe);
  // The attribute list keeps the order of the tag and drops the quotes, while commas inside a
  // quoted value such as CODECS do not split it.
  EXPECT_THAT(m.variants[0].attributes,
              ElementsAre(Pair("BANDWIDTH", "1280000"), Pair("AVERAGE-BANDWIDTH", "1000000"),
                          Pair("CODECS", "avc1.4d401f,mp4a.40.2"), Pair("RESOLUTION", "1280x720"),
                          Pair("FRAME-RATE", "29.970"), Pair("AUDIO", "aac")));
  EXPECT_EQ(m.variants[1].uri, "low/iframe.m3u8");
  EXPECT_TRUE(m.variants[1].iframe);
  EXPECT_EQ(m.variants[2].uri, "hi/index.m3u8");
  // This is the largest 32-bit value and must come through unchanged; larger ones are clamped to
  // it, as a row of the master table shows.
  EXPECT_EQ(m.variants[2].bandwidth, 4294967295u);

  ASSERT_EQ(m.renditions.size(), 1u);
  EXPECT_EQ(m.renditions[0].type, "AUDIO");
  EXPECT_EQ(m.renditions[0].group_id, "aac");
  EXPECT_EQ(m.renditions[0].name, "English, main");
  EXPECT_EQ(m.renditions[0].uri, "audio/en.m3u8");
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
  EXPECT_THAT(p->warnings, IsEmpty());
  // The first segment takes this number and the next one 2681. The file names carry the same
  // numbers only to make the expectation easy to read; the decoder counts.
  EXPECT_EQ(m.media_sequence, 2680u);
  EXPECT_EQ(m.target_duration, 6.0);
  // Without #EXT-X-ENDLIST the playlist may still grow, so it must not be reported as closed.
  EXPECT_FALSE(m.closed);
  ASSERT_EQ(m.segments.size(), 2u);
  EXPECT_DOUBLE_EQ(m.segments[0].duration, 5.005);
  EXPECT_EQ(m.segments[0].title, "");
  // Only the first comma after the duration separates; the rest of the line, further commas
  // included, is the title.
  EXPECT_EQ(m.segments[1].title, "Title, with a comma");
  EXPECT_THAT(Summary(*p), ElementsAre("2680 fileSequence2680.ts",
                                       "2681 https://cdn.example/fileSequence2681.ts?token=a,b"));
}

// Every per-segment tag, and the tags that stay in effect until replaced.
constexpr std::string_view kRangesKeysAndMaps = R"(#EXTM3U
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
#EXTINF:4,
missing.mp4
#EXT-X-KEY:METHOD=AES-128,URI="key2",IV=0X1f
#EXTINF:4,
last.mp4
#EXT-X-ENDLIST
)";

TEST(MediaTest, ByteRangesKeysAndMapsApplyToTheRightSegments) {
  // The byte range tag stands after #EXTINF for the first segment and before it for the second.
  // Both orders must attach the range to the next URI.
  auto p = Decode(kRangesKeysAndMaps);
  const MediaPlaylist& m = MustMedia(p);
  EXPECT_THAT(p->warnings, IsEmpty());
  EXPECT_TRUE(m.closed);
  ASSERT_EQ(m.maps.size(), 2u);
  // The text has three key tags but two entries: METHOD=NONE ends the key in effect and adds
  // nothing to the list, so the AES-128 key gets index 1.
  ASSERT_EQ(m.keys.size(), 2u);
  EXPECT_EQ(m.maps[0].byterange->length, 720u);
  EXPECT_FALSE(m.maps[1].byterange.has_value());
  EXPECT_EQ(m.keys[0].method, "SAMPLE-AES");
  EXPECT_EQ(m.keys[0].keyformat, "com.apple.streamingkeydelivery");
  // The IV is kept as text, with its capital X and without padding; turning it into bytes is left
  // to whoever uses the key.
  EXPECT_EQ(m.keys[1].iv, "0X1f");
  // A byte range without offset continues right after the previous one.
  EXPECT_THAT(Summary(*p), ElementsAre("0 main.mp4 1000@720", "1 main.mp4 2000@1720", "2 other.mp4",
                                       "3 missing.mp4", "4 last.mp4"));

  // Per-segment tags touch only the next segment; maps and keys stay in
  // effect until replaced, and METHOD=NONE clears the key.
  const auto& s = m.segments;
  EXPECT_EQ(s[0].program_date_time, "2024-05-06T07:08:09.500Z");
  EXPECT_EQ(s[1].program_date_time, "");
  EXPECT_TRUE(s[2].discontinuity);
  EXPECT_FALSE(s[3].discontinuity);
  EXPECT_TRUE(s[3].gap);
  EXPECT_FALSE(s[4].gap);
  // Maps and keys are referred to by index into the playlist's lists, so an optional holding 0 is
  // the first entry and differs from no entry at all.
  EXPECT_EQ(s[1].map, 0u);
  EXPECT_EQ(s[2].map, 1u);
  EXPECT_EQ(s[1].key, 0u);
  // Segment 2 follows METHOD=NONE, so it has no key although an earlier one is still in the list.
  EXPECT_EQ(s[2].key, std::nullopt);
  EXPECT_EQ(s[4].key, 1u);
  // A map is encrypted by the key in effect where it stands.
  EXPECT_EQ(m.maps[0].key, std::nullopt);
  // This map comes after METHOD=NONE and the first one before any key tag, so neither has a key.
  // The next text puts the key first to cover the opposite case.
  EXPECT_EQ(m.maps[1].key, std::nullopt);
  auto keyed = Decode(
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-MAP:URI=\"i.mp4\"\n"
      "#EXTINF:4,\na.m4s\n");
  EXPECT_EQ(MustMedia(keyed).maps.at(0).key, 0u);
}

TEST(MediaTest, SkippedSegmentsComeBeforeTheListedOnes) {
  auto p = Decode(
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:100\n"
      "#EXT-X-SKIP:SKIPPED-SEGMENTS=10\n#EXTINF:4.0,\nseg110.mp4\n");
  EXPECT_EQ(MustMedia(p).skipped_segments, 10u);
  // The listed segment is number 100 + 10 = 110. Leaving out the skipped count would number it 100
  // and make it look like a segment that came long before.
  EXPECT_THAT(Summary(*p), ElementsAre("110 seg110.mp4"));
}

// A low-latency playlist: the whole segments are listed as in any other, and
// the partial segments, the preload hint and the rendition reports around
// them are passed over without a word, a program date between the parts
// still reaching its segment.
TEST(MediaTest, LowLatencyPlaylistListsItsWholeSegmentsAndItsServerControl) {
  auto p = Decode(
      "#EXTM3U\n#EXT-X-VERSION:9\n#EXT-X-TARGETDURATION:2\n"
      "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,CAN-SKIP-UNTIL=12.0,"
      "HOLD-BACK=6.0,PART-HOLD-BACK=1.0\n"
      "#EXT-X-PART-INF:PART-TARGET=0.333\n#EXT-X-MEDIA-SEQUENCE:20\n"
      "#EXT-X-PROGRAM-DATE-TIME:2026-12-15T05:00:00.000Z\n"
      "#EXT-X-PART:DURATION=0.333,URI=\"seg20.0.ts\",INDEPENDENT=YES\n"
      "#EXT-X-PART:DURATION=0.333,URI=\"seg20.1.ts\"\n#EXTINF:2.0,\nseg20.ts\n"
      "#EXT-X-PART:DURATION=0.333,URI=\"seg21.0.ts\"\n#EXTINF:2.0,\nseg21.ts\n"
      "#EXT-X-PART:DURATION=0.333,URI=\"seg22.0.ts\",INDEPENDENT=YES\n"
      "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"seg22.1.ts\"\n"
      "#EXT-X-RENDITION-REPORT:URI=\"../720p/index.m3u8\",LAST-MSN=21,LAST-PART=0\n");
  const MediaPlaylist& media = MustMedia(p);
  EXPECT_THAT(p->warnings, IsEmpty());
  // Segment 22 has a part and a preload hint but no #EXTINF and URI yet, so it is not listed. The
  // parts of 20 and 21 must not add entries either.
  EXPECT_THAT(Summary(*p), ElementsAre("20 seg20.ts", "21 seg21.ts"));
  EXPECT_EQ(media.segments.at(0).program_date_time, "2026-12-15T05:00:00.000Z");
  EXPECT_TRUE(media.server_control.can_block_reload);
  EXPECT_EQ(media.server_control.hold_back, 6.0);
  EXPECT_EQ(media.server_control.part_hold_back, 1.0);
  EXPECT_FALSE(media.closed);
}

TEST(MediaTest, ServerControlWithoutBlockingOrWithUnreadableValues) {
  auto p = Decode(
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
      "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=NO,HOLD-BACK=soon\n#EXTINF:2,\na.ts\n");
  EXPECT_FALSE(MustMedia(p).server_control.can_block_reload);
  // An unreadable duration falls back to zero, the value of an absent attribute, and costs a
  // warning but not the playlist.
  EXPECT_EQ(MustMedia(p).server_control.hold_back, 0.0);
  EXPECT_THAT(p->warnings, ElementsAre(HasSubstr("HOLD-BACK: \"soon\" is not a duration")));
  // Without the tag nothing blocks.
  EXPECT_FALSE(MustMedia(Decode("#EXTM3U\n#EXTINF:2,\na.ts\n")).server_control.can_block_reload);
}

TEST(MediaTest, SequenceNumbersNeverWrap) {
  auto p = Decode(
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551614\n"
      "#EXT-X-BYTERANGE:18446744073709551615@0\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n"
      "#EXTINF:1,\nc.ts\n");
  // The sequence starts at the largest 64-bit value minus one, so two segments fit. The third
  // would wrap to 0 and is dropped. The byte range of `a.ts` reaches the same limit from offset 0
  // and is still valid.
  EXPECT_THAT(Summary(*p), ElementsAre("18446744073709551614 a.ts 18446744073709551615@0",
                                       "18446744073709551615 b.ts"));
  EXPECT_THAT(p->warnings, Contains(HasSubstr("1 segments past the largest")));
}

// ---- what real servers send ----

struct Sloppy {
  std::string_view name;
  std::string_view text;
  std::vector<std::string> want;  // Summary() of the result
  // Rows are filled by position, so a media row that expects a warning has to spell out false here
  // before the true of `repaired`.
  bool master = false;
  bool repaired = false;  // a warning says what was skipped or guessed
  // GoogleTest finds this overload through the type and prints the row's name in failures in place
  // of its raw bytes.
  friend void PrintTo(const Sloppy& s, std::ostream* os) { *os << s.name; }
};

class SloppyPlaylistTest : public ::testing::TestWithParam<Sloppy> {};

TEST_P(SloppyPlaylistTest, IsReadLikePlayersReadIt) {
  const Sloppy& c = GetParam();
  auto p = Decode(c.text);
  // This has to be fatal: the lines below dereference the playlist, which an error result does not
  // hold.
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->IsMaster(), c.master);
  EXPECT_THAT(Summary(*p), ElementsAreArray(c.want));
  if (c.repaired) {
    EXPECT_THAT(p->warnings, Not(IsEmpty()));
    // Each warning must name its line. The closing "and N more" entry of a capped list would fail
    // this check, so a row must stay below the cap.
    for (const std::string& w : p->warnings) EXPECT_THAT(w, ::testing::StartsWith("line "));
  } else {
    // Silence is checked as strictly as repair: a row that leaves out `repaired` fails when the
    // decoder starts to warn about a harmless quirk.
    EXPECT_THAT(p->warnings, IsEmpty());
  }
}

// Besides the parameterized test, OneAtATimeTest and PieceDecoderTest run over these rows, so a
// new row extends all three. In the row with ranges of two URIs, `b.ts` gives a length of 50
// without an offset: it continues at 100, where the range of `a.ts` ended, with a warning because
// the URI differs. The next range, of the same URI, starts at 100 + 50 = 150.
const Sloppy kSloppyMedia[] = {
    Sloppy{
        "ExtinfWithoutComma", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10\na.ts\n", {"0 a.ts"}},
    Sloppy{"NoTargetDuration", "#EXTM3U\n#EXTINF:10,\na.ts\n#EXT-X-ENDLIST\n", {"0 a.ts"}},
    Sloppy{"FractionalTargetDuration",
           "#EXTM3U\n#EXT-X-TARGETDURATION:10.5\n#EXTINF:10,\na.ts\n",
           {"0 a.ts"}},
    Sloppy{"BlankAndCommentLinesBeforeHeader",
           "\n  \n# made by encoder 2.1\n#EXTM3U\n#EXTINF:4,\na.ts\n",
           {"0 a.ts"}},
    Sloppy{"TagBeforeHeader",
           "#EXT-X-VERSION:3\n#EXTM3U\n#EXTINF:4,\na.ts\n",
           {"0 a.ts"},
           false,
           true},
    Sloppy{"HeaderWithAttributes", "#EXTM3U url-tvg=\"guide.xml\"\n#EXTINF:4,\na.ts\n", {"0 a.ts"}},
    Sloppy{"CrLfLoneCrByteOrderMarkTrailingBlanks",
           "\xEF\xBB\xBF#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:7 \r#EXTINF:4.0,first\t\r\n\r\n"
           "seg7.ts \r\n#EXT-X-ENDLIST",
           {"7 seg7.ts"}},
    Sloppy{"RangeWithoutOffsetAfterAnotherUrisRange",
           "#EXTM3U\n#EXT-X-BYTERANGE:100@0\n#EXTINF:1,\na.ts\n#EXT-X-BYTERANGE:50\n"
           "#EXTINF:1,\nb.ts\n#EXT-X-BYTERANGE:20\n#EXTINF:1,\nb.ts\n",
           {"0 a.ts 100@0", "1 b.ts 50@100", "2 b.ts 20@150"},
           false,
           true},
    Sloppy{"FirstRangeWithoutOffsetStartsAtZero",
           "#EXTM3U\n#EXT-X-BYTERANGE:100\n#EXTINF:1,\na.ts\n",
           {"0 a.ts 100@0"}},
    Sloppy{"UnreadableRangeFetchesTheWholeResource",
           "#EXTM3U\n#EXT-X-BYTERANGE:lots\n#EXTINF:1,\na.ts\n"
           "#EXT-X-BYTERANGE:2@18446744073709551615\n#EXTINF:1,\nb.ts\n",
           {"0 a.ts", "1 b.ts"},
           false,
           true},
    Sloppy{"FinalExtinfWithoutUriIsTheLiveEdge",
           "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts\n#EXTINF:4,\n",
           {"0 a.ts"},
           false,
           true},
    Sloppy{"ExtinfWithoutUriFollowedByAnother",
           "#EXTM3U\n#EXTINF:4,\n#EXTINF:4,\nb.ts\n",
           {"0 b.ts"},
           false,
           true},
    Sloppy{"UriWithoutExtinf",
           "#EXTM3U\n#EXT-X-TARGETDURATION:4\nstray.ts\n#EXTINF:4,\na.ts\n",
           {"0 a.ts"},
           false,
           true},
    Sloppy{"LeadingWhitespaceOnUriAndTagLines",
           "#EXTM3U\n  #EXTINF:4,\n   a.ts\n\t#EXTINF:4,\n\tb.ts\n",
           {"0 a.ts", "1 b.ts"}},
    Sloppy{"SessionKeyInMediaPlaylist",
           "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:4,\na.ts\n",
           {"0 a.ts"}},
    Sloppy{"TabAndLatin1ByteInTitle", "#EXTM3U\n#EXTINF:4,caf\xE9\tau lait\na.ts\n", {"0 a.ts"}},
    Sloppy{"UnreadableNumbers",
           "#EXTM3U\n#EXT-X-TARGETDURATION:ten\n#EXT-X-MEDIA-SEQUENCE:12a\n#EXTINF:four,\n"
           "a.ts\n#EXTINF:-1,live\nb.ts\n",
           {"12 a.ts", "13 b.ts"},
           false,
           true},
    Sloppy{"WindowsPathKeptForTheFetchToRefuse",
           "#EXTM3U\n#EXTINF:4,\nC:\\HLS Video\\a.ts\n",
           {"0 C:\\HLS Video\\a.ts"}},
    Sloppy{"OnlyTheHeaderIsAnEmptyLivePlaylist", "#EXTM3U\n", {}},
    Sloppy{"MediaTagsOfEveryKindAreIgnored",
           "#EXTM3U\n#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=NO\n#EXT-X-PART-INF:PART-TARGET\n"
           "#EXT-X-DATERANGE:ID=x,START-DATE=\"yesterday\"\n#EXT-X-PLAYLIST-TYPE:LIVE\n"
           "#EXT-X-ALLOW-CACHE:YES\n#EXTINF:4,\na.ts\n#EXT-X-PART:URI=\"p\"\n"
           "#EXT-X-ENDLIST:YES\n",
           {"0 a.ts"}}};
// The row name becomes part of the test name, so it has to be unique in its table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Media, SloppyPlaylistTest, ::testing::ValuesIn(kSloppyMedia),
                         [](const auto& info) { return std::string(info.param.name); });

// Bandwidth is brought into 32 bits, not refused: 1280000.75 is cut to 1280000, 99999999999
// becomes 4294967295, and -5 or a missing value becomes 0. A variant tag waits for its URI across
// an I-frame tag, which carries its own URI and is therefore listed first. A second variant tag
// replaces the waiting one, so with bandwidths 1, 2 and 3 only 2, the one followed by a URI, is
// listed.
const Sloppy kSloppyMaster[] = {
    // A master that lists no variant yet is a master all the same, not an
    // empty media playlist to poll for ever.
    Sloppy{"MasterOnlyTagsWithoutVariants",
           "#EXTM3U\n#EXT-X-SESSION-DATA:DATA-ID=\"com.example.title\",VALUE=\"Final\"\n"
           "#EXT-X-CONTENT-STEERING:SERVER-URI=\"/steer\"\n",
           {},
           true},
    Sloppy{"SpaceAfterCommaAndTrailingComma",
           "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1280000, RESOLUTION=1280x720 , \nlow.m3u8\n",
           {"low.m3u8 1280000 1280x720"},
           true},
    Sloppy{"GroupsWithoutMedia",
           "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,VIDEO=\"cams\",SUBTITLES=\"subs\","
           "AUDIO=\"aac\"\na.m3u8\n",
           {"a.m3u8 1 "},
           true},
    Sloppy{"StrayUriAfterMediaAndIFrameStream",
           "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"en.m3u8\"\n"
           "en.m3u8\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=9,URI=\"if.m3u8\"\nif.m3u8\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=2\nv.m3u8\n",
           {"if.m3u8 9 ", "v.m3u8 2 "},
           true,
           true},
    Sloppy{"IFrameStreamBetweenStreamInfAndItsUri",
           "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2\n"
           "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=9,URI=\"if.m3u8\"\nv.m3u8\n",
           {"if.m3u8 9 ", "v.m3u8 2 "},
           true},
    Sloppy{"FractionalHugeNegativeAndMissingBandwidth",
           "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1280000.75\na.m3u8\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=99999999999\nb.m3u8\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=-5\nc.m3u8\n#EXT-X-STREAM-INF:RESOLUTION=1x2\nd.m3u8\n",
           {"a.m3u8 1280000 ", "b.m3u8 4294967295 ", "c.m3u8 0 ", "d.m3u8 0 1x2"},
           true,
           true},
    Sloppy{"MediaTagsInAMaster",
           "#EXTM3U\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:10\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n",
           {"a.m3u8 1 "},
           true},
    Sloppy{"ClosedCaptionsWithUri",
           "#EXTM3U\n#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"cc\","
           "INSTREAM-ID=\"CC1\",URI=\"cc.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=1,"
           "CLOSED-CAPTIONS=\"cc\"\na.m3u8\n",
           {"a.m3u8 1 "},
           true},
    Sloppy{"UnquotedStringAndLowerCaseNames",
           "#EXTM3U\n#EXT-X-STREAM-INF:bandwidth=7,CODECS=avc1.4d401f,mp4a.40.2,"
           "RESOLUTION=\"640x360\"\na.m3u8\n",
           {"a.m3u8 7 640x360"},
           true,
           true},
    Sloppy{"CapitalXAndHalfResolutionAsWritten",
           "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1920X1080\na.m3u8\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1920x\nb.m3u8\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=hd\nc.m3u8\n",
           {"a.m3u8 1 1920X1080", "b.m3u8 1 1920x", "c.m3u8 1 hd"},
           true},
    Sloppy{"StreamInfWithoutUriBeforeAnother",
           "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2\nb.m3u8\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=3\n",
           {"b.m3u8 2 "},
           true,
           true},
    Sloppy{"IFrameStreamWithoutUri",
           "#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=9\n#EXT-X-STREAM-INF:BANDWIDTH=2\n"
           "v.m3u8\n",
           {"v.m3u8 2 "},
           true,
           true},
    Sloppy{"RenditionsOnlyIsAMasterWithoutVariants",
           "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\"\n",
           {},
           true},
    Sloppy{"SegmentsInAMasterAreSkipped",
           "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n#EXTINF:1,\nb.ts\n",
           {"a.m3u8 1 "},
           true,
           true}};
// A second instantiation of the same suite; the prefix keeps its test names apart from those of
// the media table.
INSTANTIATE_TEST_SUITE_P(Master, SloppyPlaylistTest, ::testing::ValuesIn(kSloppyMaster),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- segments one at a time ----

// Every field of a segment.
std::string Describe(const MediaSegment& s) {
  // A dash stands for no map or key, so that it cannot be mistaken for index 0.
  const auto index = [](const std::optional<std::size_t>& i) {
    return i ? std::to_string(*i) : std::string("-");
  };
  // The URI, title and date are in brackets so that an empty one, or one with blanks at its ends,
  // still shows in a failure. Durations print with as many digits as it takes to tell two doubles
  // apart, so equal text means equal values.
  return fmt::format(
      "{} [{}] {} [{}] {} {} {} [{}] map={} key={}", s.sequence, s.uri, s.duration, s.title,
      s.byterange ? fmt::format("{}@{}", s.byterange->length, s.byterange->offset) : "-",
      s.discontinuity, s.gap, s.program_date_time, index(s.map), index(s.key));
}

// Decodes `text` handing the segments out one at a time, and checks the
// result against the whole decoding: the same playlist without its segments,
// and the segments received, numbered from the first sequence number and cut
// at segment_count, exactly the ones Decode lists.
void ExpectOneAtATimeAgrees(std::string_view text, const DecodeOptions& options = {}) {
  SCOPED_TRACE(text);
  auto whole = Decode(text, options);
  std::vector<MediaSegment> received;
  // Copying the options keeps the query and the imports the same in both runs; the callback is the
  // one difference under test.
  DecodeOptions one_at_a_time = options;
  one_at_a_time.on_segment = [&received](MediaSegment&& s) { received.push_back(std::move(s)); };
  auto streamed = Decode(text, one_at_a_time);
  ASSERT_EQ(streamed.has_value(), whole.has_value());
  // Both runs failed, as the line above has made sure, so there is no playlist to compare.
  if (!whole) return;
  // The texts include line numbers, so this also shows that both ways count lines alike and report
  // in the same order.
  EXPECT_EQ(streamed->warnings, whole->warnings);
  EXPECT_EQ(streamed->variables, whole->variables);
  ASSERT_EQ(streamed->IsMedia(), whole->IsMedia());
  // The segments handed out are not looked at for a master: some may have arrived before the text
  // turned out to be one, and they are void then.
  if (whole->IsMaster()) {
    EXPECT_EQ(Summary(*streamed), Summary(*whole));
    return;
  }
  const MediaPlaylist& a = *whole->AsMedia();
  const MediaPlaylist& b = *streamed->AsMedia();
  // With a callback the segments are handed over and not stored as well, so the list in the result
  // stays empty and `segment_count` is the one record of how many are valid.
  EXPECT_THAT(b.segments, IsEmpty());
  EXPECT_EQ(a.segment_count, a.segments.size());
  EXPECT_EQ(b.segment_count, a.segments.size());
  EXPECT_EQ(b.media_sequence, a.media_sequence);
  EXPECT_EQ(b.skipped_segments, a.skipped_segments);
  EXPECT_EQ(b.target_duration, a.target_duration);
  EXPECT_EQ(b.closed, a.closed);
  EXPECT_EQ(b.maps.size(), a.maps.size());
  EXPECT_EQ(b.keys.size(), a.keys.size());
  // More may arrive than count in the end. A segment is handed out before the decoder has seen a
  // later media sequence tag, so those numbered past the largest value can be cut only at the end.
  ASSERT_GE(received.size(), b.segment_count);
  std::vector<std::string> want;
  for (const MediaSegment& s : a.segments) want.push_back(Describe(s));
  std::vector<std::string> got;
  for (std::size_t i = 0; i < b.segment_count; ++i) {
    // During decoding `sequence` holds the position from 0, since the playlist's first number may
    // not be known yet.
    EXPECT_EQ(received[i].sequence, i);
    MediaSegment s = received[i];
    // Turns the position into the final number, as a receiver has to: with media sequence 100 and
    // 10 skipped segments, position 0 becomes 110.
    s.sequence += b.media_sequence + b.skipped_segments;
    got.push_back(Describe(s));
  }
  EXPECT_EQ(got, want);
}

TEST(OneAtATimeTest, GivesWhatTheWholeDecodingGivesOnEveryTable) {
  for (const Sloppy& c : kSloppyMedia) ExpectOneAtATimeAgrees(c.text);
  for (const Sloppy& c : kSloppyMaster) ExpectOneAtATimeAgrees(c.text);
  ExpectOneAtATimeAgrees(kRangesKeysAndMaps);
  ExpectOneAtATimeAgrees(
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:100\n#EXT-X-SKIP:SKIPPED-SEGMENTS=10\n#EXTINF:4.0,\n"
      "seg110.mp4\n");
  // The options hold a pointer to this map, so it has to live until the last Decode call that uses
  // them.
  const Variables master_vars = {{"cdn", "https://cdn.example"}};
  DecodeOptions options;
  options.query = "auth=tok";
  options.imports = &master_vars;
  // {$x} is not defined, so this also compares how both ways keep an unresolved reference and warn
  // about it, next to an imported variable and one from the query.
  ExpectOneAtATimeAgrees(
      "#EXTM3U\n#EXT-X-DEFINE:IMPORT=\"cdn\"\n#EXT-X-DEFINE:QUERYPARAM=\"auth\"\n"
      "#EXT-X-MAP:URI=\"{$cdn}/init.mp4\"\n#EXTINF:4,\n{$cdn}/"
      "a.m4s?{$auth}\n#EXTINF:4,\n{$x}.m4s\n",
      options);
  // The refusal path: both ways have to fail here, and the helper returns after checking that they
  // agree.
  ExpectOneAtATimeAgrees("<html>not a playlist</html>");
}

// Everything a decoding gives, as one text.
std::string Fingerprint(const Result<Playlist>& p) {
  // The message is part of the text, so two failures are equal only if they fail for the same
  // reason.
  if (!p) return "error: " + p.error().Message();
  std::string out = p->IsMaster() ? "master\n" : "media\n";
  for (const std::string& line : Summary(*p)) out += line + "\n";
  if (const MediaPlaylist* m = p->AsMedia()) {
    // Summary leaves out durations, titles, dates, flags, maps and keys; these lines add them, so
    // a difference in one of them shows up too.
    for (const MediaSegment& s : m->segments) out += Describe(s) + "\n";
    out += fmt::format("seq={} skipped={} target={} closed={} maps={} keys={}\n", m->media_sequence,
                       m->skipped_segments, m->target_duration, m->closed, m->maps.size(),
                       m->keys.size());
  }
  for (const std::string& w : p->warnings) out += w + "\n";
  for (const auto& [name, value] : p->variables) out += name + "=" + value + "\n";
  return out;
}

TEST(PieceDecoderTest, GivesWhatDecodeGivesWhereverThePiecesEnd) {
  // The list holds views, not copies. They stay valid because the literals and the two tables
  // outlive the test.
  std::vector<std::string_view> texts = {
      kRangesKeysAndMaps,
      // Line breaks of every kind, a byte order mark and a last line without
      // a break: a piece may end between "\r" and "\n", or inside the mark.
      // The stray lines' warnings tell whether the lines were counted right.
      "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:4,\ra.ts\r\r\n#EXTINF:4,\n\rb.ts\r\nstray.ts\n\r\n"
      "#EXTINF:4,\nc.ts\rstray.ts",
      "<html>\r\n#EXTM3U\r\n",
      "",
  };
  for (const Sloppy& c : kSloppyMedia) texts.push_back(c.text);
  for (const Sloppy& c : kSloppyMaster) texts.push_back(c.text);
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    // The reference is the decoding in one go; what it contains is checked by the other tests,
    // here only that the pieces give the same.
    const std::string want = Fingerprint(Decode(text));
    // Both ends are included, so the first or the second piece is empty once, which must change
    // nothing. The text is decoded again for each cut, so the work grows with the square of its
    // length; keep rows short.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      PieceDecoder two({}, text.size());
      two.Feed(text.substr(0, cut));
      two.Feed(text.substr(cut));
      // Fatal on purpose: one wrong cut would usually be followed by many more, and the first one
      // tells where to look.
      ASSERT_EQ(Fingerprint(two.Finish()), want) << "cut at " << cut;
    }
    PieceDecoder bytes({}, text.size());
    // The view points at the loop variable, which changes with the next byte, so the decoder has
    // to copy whatever it needs from a piece before Feed returns.
    for (char c : text) bytes.Feed(std::string_view(&c, 1));
    EXPECT_EQ(Fingerprint(bytes.Finish()), want);
  }
}

TEST(OneAtATimeTest, SegmentsComeByPositionAndTheEndSaysWhichCount) {
  struct Case {
    std::string_view text;
    // How often the callback runs, which may be more than `count`: in the second case 3 segments
    // arrive and 2 remain.
    std::size_t received;
    std::size_t count;  // MediaPlaylist::segment_count; received ones past it are dropped
    uint64_t first;     // media_sequence + skipped_segments
    bool master = false;
  };
  for (const Case& c : {
           // The first number comes after the segments.
           Case{"#EXTM3U\n#EXTINF:1,\na.ts\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:1,\nb.ts\n", 2, 2, 5},
           // Numbers past the largest one drop the last segment.
           Case{"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551614\n#EXTINF:1,\na.ts\n"
                "#EXTINF:1,\nb.ts\n#EXTINF:1,\nc.ts\n",
                3, 2, 18446744073709551614u},
           // A text that turns out to be a master playlist.
           Case{"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n#EXTINF:1,\nb.ts\n", 1, 0, 0,
                true},
       }) {
    SCOPED_TRACE(c.text);
    std::vector<uint64_t> positions;
    DecodeOptions options;
    // In the first case this records 0 and 1. The sequence tag between the two segments applies to
    // both, so their final numbers are 5 and 6, which a receiver can work out only after Decode
    // returns.
    options.on_segment = [&positions](MediaSegment&& s) { positions.push_back(s.sequence); };
    auto p = Decode(c.text, options);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(positions.size(), c.received);
    for (std::size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i], i);
    ASSERT_EQ(p->IsMaster(), c.master);
    // A master has no media part, so AsMedia gives null here. The one segment received before this
    // point belongs to no playlist.
    if (c.master) continue;
    EXPECT_EQ(p->AsMedia()->segment_count, c.count);
    EXPECT_EQ(p->AsMedia()->media_sequence + p->AsMedia()->skipped_segments, c.first);
  }
}

TEST(DecodeTest, OnlyATextThatCannotBeAPlaylistIsRefused) {
  // The `sv` suffix matters for the last entry: it keeps the length of the literal, while a plain
  // C string would end at the leading zero byte and repeat the empty case. The entry with #EXTM3U8
  // shows that the header must end after its seventh character, where other rows allow a blank. A
  // URI before the header is refused, though a tag before it is tolerated with a warning.
  for (std::string_view text : {
           ""sv,
           "\n\n  \n"sv,
           "<!DOCTYPE html>\n<html><body>#EXTM3U</body></html>\n"sv,
           "\x89PNG\r\n\x1a\n"sv,
           "# just a comment\n#EXT-X-VERSION:3\n"sv,
           "#EXTM3U8\n#EXTINF:1,\na.ts\n"sv,
           "a.ts\n#EXTM3U\n#EXTINF:1,\na.ts\n"sv,
           "\0#EXTM3U\n"sv,
       }) {
    auto p = Decode(text);
    ASSERT_FALSE(p.has_value()) << "accepted: " << text;
    EXPECT_EQ(p.error().Message(), "m3u8: missing #EXTM3U header");
  }
}

TEST(DecodeTest, WarningsNameTheLineAndStopAtTheCap) {
  std::string text = "#EXTM3U\n";
  for (int i = 0; i < 50; ++i) text += "stray.ts\n";
  auto p = Decode(text);
  ASSERT_TRUE(p.has_value());
  // The list holds the capped warnings plus one closing entry that counts the rest.
  ASSERT_THAT(p->warnings, SizeIs(kMaxWarnings + 1));
  EXPECT_EQ(p->warnings[0],
            "line 2: URI line \"stray.ts\" without #EXTINF or #EXT-X-STREAM-INF skipped");
  EXPECT_EQ(p->warnings.back(), "and 30 more");
}

// ---- #EXT-X-DEFINE ----

TEST(DefineTest, VariablesFromValuesTheUrlQueryAndTheMaster) {
  // `unused` is here to show that an import takes only the variable it names: it must be missing
  // from the variables of the result.
  const Variables master_vars = {{"cdn", "https://cdn.example"}, {"unused", "x"}};
  DecodeOptions options;
  // The query comes without its question mark. `auth` is given twice, and the first value is the
  // one used.
  options.query = "a=1&auth=tok%2Bx&auth=second";
  options.imports = &master_vars;
  auto p = Decode(R"(#EXTM3U
#EXT-X-DEFINE:NAME="path",VALUE="live/v1"
#EXT-X-DEFINE:QUERYPARAM="auth"
#EXT-X-DEFINE:IMPORT="cdn"
#EXT-X-MAP:URI="{$cdn}/{$path}/init.mp4"
#EXT-X-KEY:METHOD=AES-128,URI="{$cdn}/key?auth={$auth}"
#EXTINF:4,
{$cdn}/{$path}/segment.m4s?auth={$auth}
#EXTINF:4,
seg{$path.ts
)",
                  options);
  const MediaPlaylist& m = MustMedia(p);
  EXPECT_THAT(p->warnings, IsEmpty());
  // The query value goes back into a URI still escaped, as it came.
  EXPECT_THAT(Summary(*p), ElementsAre("0 https://cdn.example/live/v1/segment.m4s?auth=tok%2Bx",
                                       "1 seg{$path.ts"));
  // Substitution reaches quoted attribute values as well as URI lines, so maps and keys are
  // checked apart from the segments. The segment named seg{$path.ts has no closing brace, so it is
  // plain text and gives no warning.
  EXPECT_EQ(m.maps.at(0).uri, "https://cdn.example/live/v1/init.mp4");
  EXPECT_EQ(m.keys.at(0).uri, "https://cdn.example/key?auth=tok%2Bx");
  // Variables come in the order of their names, not of their definitions, in which `path` was
  // first.
  EXPECT_THAT(p->variables, ElementsAre(Pair("auth", "tok%2Bx"), Pair("cdn", "https://cdn.example"),
                                        Pair("path", "live/v1")));
}

TEST(DefineTest, MasterVariablesReachVariantUrisAndAreReturnedForImport) {
  auto p = Decode(
      "#EXTM3U\n#EXT-X-DEFINE:NAME=\"v\",VALUE=\"hd\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\n"
      "{$v}/index.m3u8\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=2,URI=\"{$v}/if.m3u8\"\n");
  EXPECT_THAT(Summary(*p), ElementsAre("hd/index.m3u8 1 ", "hd/if.m3u8 2 "));
  // A caller can hand these to the decoding of a media playlist through DecodeOptions::imports, as
  // the tests around this one do with a map of their own.
  EXPECT_THAT(p->variables, ElementsAre(Pair("v", "hd")));
}

TEST(DefineTest, UnusableDefinitionsAndReferencesAreLeftAsWrittenWithAWarning) {
  // The media text imports `y`, which this map lacks, so the import fails although a master was
  // given; the case without any master has its own test.
  const Variables master_vars = {{"x", "1"}};
  DecodeOptions options;
  options.query = "other=1";
  options.imports = &master_vars;
  auto p = Decode(
      "#EXTM3U\n"
      "#EXT-X-DEFINE:NAME=\"a\",VALUE=\"first\"\n"
      "#EXT-X-DEFINE:NAME=\"a\",VALUE=\"second\"\n"
      "#EXT-X-DEFINE:NAME=\"bad name\",VALUE=\"v\"\n"
      "#EXT-X-DEFINE:NAME=\"novalue\"\n"
      "#EXT-X-DEFINE:QUERYPARAM=\"auth\"\n"
      "#EXT-X-DEFINE:IMPORT=\"y\"\n"
      "#EXT-X-DEFINE:VALUE=\"orphan\"\n"
      "#EXTINF:4,\n{$a}-{$auth}-{$y}.ts\n"
      "#EXTINF:4,\n{$later}.ts\n"
      "#EXT-X-DEFINE:NAME=\"later\",VALUE=\"too-late\"\n",
      options);
  // The second definition of `a` does not replace the first. {$later} stays as written because a
  // definition works only for the lines after it, even though the whole text is at hand.
  EXPECT_THAT(Summary(*p), ElementsAre("0 first-{$auth}-{$y}.ts", "1 {$later}.ts"));
  EXPECT_THAT(p->warnings,
              ElementsAre(HasSubstr("line 3: #EXT-X-DEFINE: a defined again"),
                          HasSubstr("line 4: #EXT-X-DEFINE: variable name \"bad name\" skipped"),
                          HasSubstr("line 5: #EXT-X-DEFINE of novalue without VALUE"),
                          HasSubstr("line 6: #EXT-X-DEFINE: QUERYPARAM auth"),
                          HasSubstr("line 7: #EXT-X-DEFINE: IMPORT of y"),
                          HasSubstr("line 8: #EXT-X-DEFINE without NAME, IMPORT or QUERYPARAM"),
                          HasSubstr("line 10: #EXTINF: undefined variable {$auth}"),
                          HasSubstr("line 10: #EXTINF: undefined variable {$y}"),
                          HasSubstr("line 12: #EXTINF: undefined variable {$later}")));
}

TEST(DefineTest, ImportWithoutAMasterIsSkipped) {
  // No options are given, so there is no map to import from. The definition is skipped, the
  // reference stays in the URI, and the segment is still listed.
  auto p = Decode("#EXTM3U\n#EXT-X-DEFINE:IMPORT=\"x\"\n#EXTINF:4,\n{$x}.ts\n");
  EXPECT_THAT(Summary(*p), ElementsAre("0 {$x}.ts"));
  EXPECT_THAT(p->warnings, Contains(HasSubstr("IMPORT of x")));
}

TEST(DefineTest, SubstitutionIsBoundedWhateverTheTextRefersTo) {
  // A 1 MiB value referred to 64 times per line on many lines would come to
  // gigabytes; the substituted bytes stop at a fixed allowance instead.
  std::string text =
      "#EXTM3U\n#EXT-X-DEFINE:NAME=\"big\",VALUE=\"" + std::string(1 << 20, 'v') + "\"\n";
  std::string line;
  // The line is 64 * 6 = 384 bytes as written but would grow to 64 MiB, and the 64 such lines
  // together to 4 GiB.
  for (int i = 0; i < 64; ++i) line += "{$big}";
  for (int i = 0; i < 64; ++i) text += "#EXTINF:1,\n" + line + "\n";
  auto p = Decode(text);
  const MediaPlaylist& m = MustMedia(p);
  // Reaching the allowance must not cost segments: all 64 are listed, only their text stops
  // growing.
  ASSERT_EQ(m.segments.size(), 64u);
  std::size_t total = 0;
  for (const MediaSegment& s : m.segments) total += s.uri.size();
  // The bound is the allowance of 16 MiB plus room for the text itself and for the 64 lines as
  // written, 24576 bytes, since references that are not replaced still count towards the URIs.
  EXPECT_LT(total, (std::size_t{16} << 20) + text.size() + 64 * line.size());
  // Having exactly the written length, the last URI shows that no reference in it was replaced:
  // once the allowance is used up, references stay as they are and are not cut short or removed.
  EXPECT_THAT(m.segments.back().uri, AllOf(HasSubstr("{$big}"), SizeIs(line.size())));
  EXPECT_THAT(p->warnings, Contains(HasSubstr("exceed")));
}

}  // namespace
}  // namespace segmill::hls
