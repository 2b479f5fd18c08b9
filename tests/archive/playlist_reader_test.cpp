/*
 * Checks that PlaylistReader, handed a playlist in pieces, gives the entries that
 * ParseRecordingPlaylist gives for the whole text. Texts() supplies the inputs, some built by
 * Appended() with the writer's own PlaylistHeader and PlaylistLines, some typed by hand, and
 * ReaderSplit runs each of them cut in two at each position and then byte by byte. A reader
 * carries its state from one Feed to the next and adds entries to the caller's vector; Finish
 * comes last, because only then is a last line without '\n' known to be complete. The other tests
 * pin true numbers, the bytes kept between feeds and the refusal of other text.
 */
#include "pkg/archive/playlist_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "pkg/archive/recording_playlist.h"

namespace segmill::archive {
namespace {

// The tuple holds references into `s`, so it must not outlive the segment. Durations are compared
// exactly, which works because both sides are read from the same text. A field missing here would
// differ unnoticed.
auto Key(const RecordedSegment& s) {
  return std::tie(s.sequence, s.duration, s.file, s.discontinuity, s.init, s.epoch, s.gap);
}

void ExpectSame(const std::vector<RecordedSegment>& got, const std::vector<RecordedSegment>& want,
                const std::string& where) {
  // A failed ASSERT leaves this helper only, not the test that called it; it keeps the loop below
  // from indexing past the end of `got`.
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(Key(got[i]) == Key(want[i]))
        << where << ": entry " << i << " is " << got[i].file << " #" << got[i].sequence;
  }
}

// A playlist as one that grows is written: a header, then each entry's lines
// in the order given.
std::string Appended(const std::vector<RecordedSegment>& segments, bool closed = false) {
  // The header stands before the entries but depends on all of them, so it is shown each segment
  // before its lines are rendered. The media sequence is that of the first entry given, not the
  // lowest: "OutOfOrder" starts at 1 although 0 follows.
  PlaylistHeader header;
  for (const auto& s : segments) header.Cover(RefOf(s));
  header.media_sequence = segments.empty() ? 0 : segments.front().sequence;
  std::string text = header.Lines();
  PlaylistLines lines;
  for (const auto& s : segments) lines.Append(text, RefOf(s));
  if (closed) text += PlaylistHeader::kEndLines;
  return text;
}

struct TextCase {
  std::string name;
  std::string text;
};

std::vector<TextCase> Texts() {
  return {
      {"Plain", Appended({{0, 2, "a.ts"}, {1, 2.5, "b.ts"}, {2, 2, "c.ts"}}, true)},
      {"Holes", Appended({{4, 2, "a.ts"}, {7, 2, "b.ts"}, {8, 2, "c.ts"}, {20, 2, "d.ts"}})},
      {"Epochs", Appended({{9, 2, "a.ts"},
                           {0, 2, "b.ts", false, "", 1},
                           {1, 2, "c.ts", false, "", 1},
                           {0, 2, "d.ts", false, "", 3}})},
      {"InitChanges", Appended({{0, 2, "a.m4s", false, "init_0.mp4"},
                                {1, 2, "b.m4s", false, "init_0.mp4"},
                                {2, 2, "c.m4s", true, "init_1.mp4"},
                                {3, 2, "d.ts"},
                                {4, 2, "e.m4s", false, "init_1.mp4"}})},
      {"Gaps", Appended({{0, 2, "a.ts"}, {1, 2, "b.ts", false, "", 0, true}, {2, 2, "c.ts"}})},
      {"OutOfOrder", Appended({{1, 2, "b.ts"},
                               {3, 2, "d.ts"},
                               {0, 2, "a.ts"},
                               {2, 2, "c.ts"},
                               {0, 2, "x.ts", false, "", 1},
                               {4, 2, "e.ts"}})},
      {"Escapes",
       "\xEF\xBB\xBF#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE: 5 \r\n\r\n  #EXTINF:2.000,\t\r\n"
       "a%20b.ts\r\n#EXTINF:x,\n../c.ts\n#EXT-X-MAP:URI=\"../i.mp4\"\n#EXTINF:1,\nd.m4s\n"
       "#EXT-X-MAP:URI=\"i%2Emp4\"\n#EXTINF:1,\ne.m4s\n#EXT-X-ENDLIST\n"},
      {"NoFinalNewline", "#EXTM3U\n#EXTINF:2,\na.ts\n#EXTINF:3,\nb.ts"},
      {"NoEntries", "\n\n#EXTM3U"},
  };
}

class ReaderSplit : public ::testing::TestWithParam<TextCase> {};

// However the text is cut, the pieces read as the whole does.
TEST_P(ReaderSplit, ReadsInPiecesWhatTheWholeTextReads) {
  const std::string& text = GetParam().text;
  auto whole = ParseRecordingPlaylist(text);
  ASSERT_TRUE(whole) << whole.error().Message();
  // `cut` runs up to the size itself, so that an empty first piece and an empty second piece are
  // tried too. Each cut needs a new reader, since a used one remembers its text.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    PlaylistReader reader;
    std::vector<RecordedSegment> got;
    ASSERT_TRUE(reader.Feed(std::string_view(text).substr(0, cut), got));
    ASSERT_TRUE(reader.Feed(std::string_view(text).substr(cut), got));
    // Needed for texts such as "NoFinalNewline", whose "b.ts" becomes an entry only here.
    ASSERT_TRUE(reader.Finish(got));
    ExpectSame(got, whole->segments, "cut at " + std::to_string(cut));
    EXPECT_EQ(reader.closed(), whole->closed);
  }
  // A byte at a time too.
  PlaylistReader reader;
  std::vector<RecordedSegment> got;
  // The view covers the loop's own `c`, gone after this call, so the reader has to copy the bytes
  // of an unfinished line.
  for (char c : text) ASSERT_TRUE(reader.Feed(std::string_view(&c, 1), got));
  ASSERT_TRUE(reader.Finish(got));
  ExpectSame(got, whole->segments, "byte by byte");
}

INSTANTIATE_TEST_SUITE_P(Texts, ReaderSplit, ::testing::ValuesIn(Texts()),
                         [](const auto& info) { return info.param.name; });

TEST(PlaylistReader, ReadsTrueNumbersAndInitsOfAnAppendedPlaylist) {
  const std::vector<RecordedSegment> appended = {{1, 2, "b.m4s", false, "i0.mp4"},
                                                 {3, 2, "d.m4s", false, "i0.mp4"},
                                                 {0, 2, "a.m4s", false, "i0.mp4"},
                                                 {2, 2, "g.ts", false, "", 0, true},
                                                 {0, 4, "e.m4s", false, "i1.mp4", 2}};
  PlaylistReader reader;
  std::vector<RecordedSegment> got;
  ASSERT_TRUE(reader.Feed(Appended(appended), got));
  ASSERT_EQ(got.size(), appended.size());
  for (size_t i = 0; i < appended.size(); ++i) {
    EXPECT_EQ(got[i].sequence, appended[i].sequence) << i;
    EXPECT_EQ(got[i].epoch, appended[i].epoch) << i;
    EXPECT_EQ(got[i].file, appended[i].file) << i;
    EXPECT_EQ(got[i].gap, appended[i].gap) << i;
    EXPECT_EQ(got[i].duration, appended[i].duration) << i;
  }
  // The gap takes no init section, and leaves the one in effect alone.
  EXPECT_EQ(got[1].init, "i0.mp4");
  EXPECT_EQ(got[2].init, "i0.mp4");
  EXPECT_EQ(got[4].init, "i1.mp4");
  EXPECT_FALSE(reader.closed());
}

// A line still being written is not acted on until its '\n' comes.
TEST(PlaylistReader, KeepsAnIncompleteLastLineForTheNextFeed) {
  PlaylistReader reader;
  std::vector<RecordedSegment> got;
  ASSERT_TRUE(reader.Feed("#EXTM3U\n#EXTINF:2,\nseg_1", got));
  EXPECT_TRUE(got.empty());
  // The five bytes are "seg_1"; the next feed completes them to "seg_12.ts" and leaves
  // "#EXT-X-END" waiting in turn.
  EXPECT_EQ(reader.kept(), 5u);
  ASSERT_TRUE(reader.Feed("2.ts\n#EXT-X-END", got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].file, "seg_12.ts");
  EXPECT_FALSE(reader.closed());
  ASSERT_TRUE(reader.Feed("LIST\n", got));
  EXPECT_TRUE(reader.closed());
  EXPECT_EQ(reader.kept(), 0u);
}

TEST(PlaylistReader, RefusesATextThatIsNoPlaylist) {
  PlaylistReader reader;
  std::vector<RecordedSegment> got;
  // Nothing said yet either way.
  ASSERT_TRUE(reader.Feed("\n#EXTM", got));
  // Together with the piece before, the line reads "#EXTM3X". The refusal lasts: the proper
  // playlist fed next fails as well and adds nothing.
  EXPECT_FALSE(reader.Feed("3X\na.ts\n", got));
  EXPECT_FALSE(reader.Feed("#EXTM3U\n#EXTINF:1,\nb.ts\n", got));
  EXPECT_TRUE(got.empty());

  PlaylistReader empty;
  ASSERT_TRUE(empty.Feed("\n \n", got));
  // Blank lines are no error while more may come, but at the end a text without "#EXTM3U" is
  // refused.
  EXPECT_FALSE(empty.Finish(got));
  EXPECT_FALSE(ParseRecordingPlaylist("a.ts\n#EXTM3U\n"));
}

}  // namespace
}  // namespace segmill::archive
