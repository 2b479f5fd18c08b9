// The slim list a poller keeps of a media playlist, built while the text is
// decoded: it must say of every segment what the whole decoding says.
#include "pkg/media/segment_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace segmill::media {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Relative URIs resolve under /live/ and lose the query; the auth parameter is there for the
// QUERYPARAM test.
constexpr std::string_view kUrl = "https://cdn.example/live/index.m3u8?auth=tok";

Url Base() { return *ParseUrl(kUrl); }

// What the poller reads of each entry, one line per segment (durations are
// kept as floats).
std::vector<std::string> Entries(const SegmentList& list) {
  // A missing range, map or key prints as "-", and a key whose URL is absent as "?", so that none
  // can be mistaken for a value.
  std::vector<std::string> lines;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto range = list.range(i);
    const SegmentList::Section* map = list.map(i);
    const SegmentList::Key* key = list.key(i);
    // The list holds one first number; the number of an entry is that plus its index.
    lines.push_back(fmt::format("{} {} {} {}{} map={} key={}", list.first() + i, list.uri(i),
                                static_cast<float>(list.duration(i)),
                                range ? fmt::format("{}@{}", range->length, range->offset) : "-",
                                list.discontinuity(i) ? " disc" : "",
                                map == nullptr ? "-" : map->id,
                                key == nullptr ? "-" : key->url.value_or("?") + "/" + key->method));
  }
  return lines;
}

// The same lines from the whole decoding, as the list must give them.
std::vector<std::string> Want(const hls::MediaPlaylist& playlist) {
  std::vector<std::string> lines;
  for (const hls::MediaSegment& s : playlist.segments) {
    std::string map = "-";
    // A segment holds an index into the playlist's maps, and likewise into its keys, not the
    // section itself.
    if (s.map) {
      const hls::InitSection& section = playlist.maps[*s.map];
      map = *ResolveUri(Base(), section.uri);
      if (section.byterange) {
        map += fmt::format("@{}@{}", section.byterange->length, section.byterange->offset);
      }
    }
    std::string key = "-";
    if (s.key) {
      const hls::Key& k = playlist.keys[*s.key];
      // A URI that does not resolve reads "?" here and in Entries, so the two still compare equal.
      key = ResolveUri(Base(), k.uri).value_or("?") + "/" + k.method;
    }
    lines.push_back(fmt::format(
        "{} {} {} {}{} map={} key={}", s.sequence, s.uri, static_cast<float>(s.duration),
        s.byterange ? fmt::format("{}@{}", s.byterange->length, s.byterange->offset) : "-",
        s.discontinuity ? " disc" : "", map, key));
  }
  return lines;
}

// One playlist text, and the name gtest appends to the test, which may hold only letters, digits
// and underscores.
struct ListCase {
  std::string_view name;
  std::string_view text;
};

// The plain TEST cases below share this name but not the fixture: the parameterised suite is
// registered as Playlists/SegmentListTest.
class SegmentListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(SegmentListTest, SaysWhatTheWholeDecodingSays) {
  const std::string url(kUrl);
  // The whole decoding is the reference; the list is compared with it and not with values written
  // out by hand.
  auto whole = DecodeMediaPlaylist(GetParam().text, url);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  // Whole, and cut into pieces that end mid-line.
  const std::string_view text = GetParam().text;
  auto list = DecodeSegmentList({std::string(text)}, url, Base());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  const SegmentList& l = **list;
  EXPECT_EQ(Entries(l), Want(*whole));
  // The last piece takes what the division leaves over. The 32 bytes of "Empty" are cut into 10,
  // 10 and 12, so the first cut falls inside the second tag and the decoder has to join the line
  // again.
  const size_t third = text.size() / 3;
  auto cut =
      DecodeSegmentList({std::string(text.substr(0, third)), std::string(text.substr(third, third)),
                         std::string(text.substr(2 * third))},
                        url, Base());
  ASSERT_TRUE(cut.has_value()) << cut.error().Message();
  EXPECT_EQ(Entries(**cut), Entries(l));
  // Skipped segments still use up numbers: 100 plus 10 skipped makes the first listed one 110.
  EXPECT_EQ(l.first(), whole->media_sequence + whole->skipped_segments);
  EXPECT_EQ(l.closed(), whole->closed);
  EXPECT_EQ(l.target_duration(), whole->target_duration);
  // The list of the already decoded playlist is the same list.
  auto of = SegmentList::Of(*whole, Base());
  ASSERT_TRUE(of.has_value());
  EXPECT_EQ(Entries(**of), Entries(l));
}

// "Sloppy" mixes a byte order mark, several line endings, a URI without #EXTINF, bad durations and
// a last #EXTINF without a URI. In "PastTheLargestNumber" the first segment is numbered 2^64 - 2,
// so the second takes the largest 64-bit number and none is left for the third. In
// "TagsFromTheMiddleOn" a range without an offset follows 1000@700 and so starts at 1700. No
// outcome is spelled out: the list has only to agree with the whole decoding.
INSTANTIATE_TEST_SUITE_P(
    Playlists, SegmentListTest,
    ::testing::Values(
        ListCase{"Plain",
                 "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:41\n#EXTINF:6.006,\n"
                 "a.ts\n#EXTINF:5.005,\nhttps://other.example/b.ts?x=1\n#EXTINF:6,\n/c.ts\n"},
        ListCase{"TagsFromTheMiddleOn",
                 // Ranges, discontinuities, keys and maps first appear after
                 // segments without them; the earlier ones read as none.
                 "#EXTM3U\n#EXTINF:4,\na.ts\n#EXTINF:4,\nb.ts\n#EXT-X-DISCONTINUITY\n"
                 "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x1\n"
                 "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"700@0\"\n#EXT-X-BYTERANGE:1000@700\n"
                 "#EXTINF:4,\nmain.mp4\n#EXT-X-BYTERANGE:500\n#EXTINF:4,\nmain.mp4\n"
                 "#EXT-X-KEY:METHOD=NONE\n#EXT-X-DISCONTINUITY\n"
                 "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"700@0\"\n#EXTINF:4,\nc.mp4\n"
                 "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k2\"\n#EXTINF:4,\nd.mp4\n"
                 "#EXT-X-ENDLIST\n"},
        ListCase{"Sloppy",
                 "\xEF\xBB\xBF#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:7 \r#EXTINF:4.0,first\t\r\n"
                 "\r\nstray.ts\n#EXTINF:4,\n#EXTINF:four,\n  seg7.ts \r\n#EXTINF:-1,\n"
                 "seg8.ts\n#EXTINF:4,\n"},
        ListCase{"SkippedSegments",
                 "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:100\n#EXT-X-SKIP:SKIPPED-SEGMENTS=10\n"
                 "#EXTINF:4,\nseg110.ts\n"},
        ListCase{"PastTheLargestNumber",
                 "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551614\n#EXTINF:1,\na.ts\n"
                 "#EXT-X-BYTERANGE:10@0\n#EXTINF:1,\nb.ts\n#EXT-X-DISCONTINUITY\n"
                 "#EXT-X-BYTERANGE:10@0\n#EXTINF:1,\nc.ts\n"},
        ListCase{"Empty", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same #EXT-X-MAP stands on both sides of a discontinuity, under the same key, and must be
// stored as one section.
TEST(SegmentListTest, SectionsAreKeptOnceWithTheirKey) {
  auto list = DecodeSegmentList(
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-MAP:URI=\"init.mp4\"\n"
       "#EXTINF:4,\na.m4s\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:4,\nb.m4s\n"},
      std::string(kUrl), Base());
  ASSERT_TRUE(list.has_value());
  const SegmentList& l = **list;
  ASSERT_NE(l.map(0), nullptr);
  // Compares addresses, not contents: both entries must point to the one stored section.
  EXPECT_EQ(l.map(0), l.map(1));
  EXPECT_EQ(l.map(0)->id, "https://cdn.example/live/init.mp4");
  // The key tag comes before the map tag, so it applies to the init section as well as to the
  // segments.
  ASSERT_NE(l.map(0)->key, nullptr);
  EXPECT_EQ(l.map(0)->key->url.value_or(""), "https://cdn.example/live/k");
  // Both lookups take resolved URLs, not the URIs as written in the playlist.
  EXPECT_TRUE(l.ListsSection("https://cdn.example/live/init.mp4"));
  EXPECT_TRUE(l.ListsKeyUrl("https://cdn.example/live/k"));
  EXPECT_FALSE(l.ListsKeyUrl("https://cdn.example/live/other"));
}

TEST(SegmentListTest, VariablesAndErrorsComeAsTheDecoderGivesThem) {
  const hls::Variables master = {{"cdn", "https://media.example"}};
  // "cdn" is imported from the master's variables, while "auth" is read from the query of the
  // playlist's own URL, which gives "tok".
  auto list = DecodeSegmentList(
      {"#EXTM3U\n#EXT-X-DEFINE:IMPORT=\"cdn\"\n#EXT-X-DEFINE:QUERYPARAM=\"auth\"\n"
       "#EXTINF:4,\n{$cdn}/a.ts?auth={$auth}\n"},
      std::string(kUrl), Base(), {.imports = &master});
  ASSERT_TRUE(list.has_value());
  // Without #EXT-X-MEDIA-SEQUENCE the numbering starts at 0.
  EXPECT_THAT(Entries(**list),
              ElementsAre("0 https://media.example/a.ts?auth=tok 4 - map=- key=-"));

  // A master playlist and a page that is no playlist fail with different messages, so a wrong URL
  // can be told from a wrong answer.
  auto master_text = DecodeSegmentList({"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n"},
                                       std::string(kUrl), Base());
  ASSERT_FALSE(master_text.has_value());
  EXPECT_THAT(master_text.error().Message(), HasSubstr("expected media playlist but got master"));
  auto html = DecodeSegmentList({"<html></html>"}, std::string(kUrl), Base());
  ASSERT_FALSE(html.has_value());
  EXPECT_THAT(html.error().Message(), HasSubstr("missing #EXTM3U"));
}

TEST(PlaylistBodyTest, KeepsTheBodyInBoundedPiecesAndRefusesTooLongAOne) {
  std::string body;
  // Stops a little past two full pieces plus 12345 bytes, so the body needs a third piece that is
  // only partly filled.
  for (size_t i = 0; body.size() < 2 * PlaylistBody::kPieceBytes + 12345; ++i) {
    body += fmt::format("#EXTINF:2,\nsegment{}.ts\n", i);
  }
  // The limit is exactly the body's length: all of it must be accepted, and one byte more refused.
  PlaylistBody sink(body.size());
  ASSERT_TRUE(sink.Begin(200));
  // Writes of odd sizes, as a transfer hands them over.
  for (size_t at = 0; at < body.size(); at += 7777) {
    // substr shortens the last write to what is left, so the total never passes the limit.
    ASSERT_TRUE(sink.Write(std::string_view(body).substr(at, 7777)));
  }
  // The refused byte must not harm what is already held: the pieces are taken after it and still
  // join to the body.
  EXPECT_FALSE(sink.Write("x"));
  std::vector<std::string> pieces = sink.Take();
  ASSERT_EQ(pieces.size(), 3u);
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_LE(piece.size(), PlaylistBody::kPieceBytes);
    joined += piece;
  }
  EXPECT_EQ(joined, body);
}

}  // namespace
}  // namespace segmill::media
