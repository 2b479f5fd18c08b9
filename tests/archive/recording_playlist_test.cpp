/*
 * Pins the text of a variant's recording playlist and of an event's index, and the
 * RecordingPlaylist object that grows such a playlist on disk. The first tests are pure text:
 * segments are rendered, read back and compared, along with hand-written playlists holding entries
 * a reader must leave out. The RecordingPlaylist tests work in a temporary folder and take the
 * renderer as their measure: after Add, Flush or Close the file must read as
 * RenderRecordingPlaylist would list the same segments. Expect announces a segment before its Add
 * or Drop, and Close comes last. The final test has ffprobe open the result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "pkg/archive/recording_playlist.h"
#include "pkg/system/process.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"
#include "tests/support/media.h"
#include "tests/support/quiet_logger.h"
#include "tests/support/temp_dir.h"

namespace segmill::archive {
namespace {

using segmill::testing::QuietLogger;
using segmill::testing::TempDir;

// `added` is in order of arrival and `listed` in order of number. A segment's values are sequence,
// duration, file, discontinuity, init section, epoch and gap, the later ones left at their
// defaults where a row stops early. `discontinuities` counts the tags in the text, whether the
// source asked for one or a hole in the numbers caused it.
struct RoundTripCase {
  std::string name;
  std::vector<RecordedSegment> added;
  std::vector<ListedSegment> listed;  // what the joiner reads back
  int discontinuities;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, ListsEachSequenceOnceWithItsTrueNumber) {
  const auto& c = GetParam();
  std::string text = RenderRecordingPlaylist(c.added, true);
  auto listed = ReadRecordingPlaylist(text);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), c.listed.size()) << text;
  for (size_t i = 0; i < c.listed.size(); ++i) {
    EXPECT_EQ((*listed)[i].sequence, c.listed[i].sequence) << text;
    EXPECT_EQ((*listed)[i].file, c.listed[i].file) << text;
    EXPECT_EQ((*listed)[i].init, c.listed[i].init) << text;
  }
  int found = 0;
  // The '\n' in the pattern ties the match to the whole tag, so a longer tag beginning with the
  // same letters is not counted.
  for (size_t p = text.find("#EXT-X-DISCONTINUITY\n"); p != std::string::npos;
       p = text.find("#EXT-X-DISCONTINUITY\n", p + 1)) {
    ++found;
  }
  EXPECT_EQ(found, c.discontinuities) << text;
  EXPECT_TRUE(text.ends_with("#EXT-X-ENDLIST\n"));

  // The full reading keeps what the text says: rendering it again, open or
  // closed, gives the same playlist, so a filtered copy differs only where
  // entries are left out.
  auto contents = ParseRecordingPlaylist(text);
  ASSERT_TRUE(contents) << contents.error().Message();
  EXPECT_TRUE(contents->closed);
  // A hole's tag is read back as a discontinuity of the entry after it. Rendering that entry again
  // must still give one tag, not one for the flag and another for the hole, or the two texts would
  // differ.
  EXPECT_EQ(RenderRecordingPlaylist(contents->segments, true), text);
  auto open = ParseRecordingPlaylist(RenderRecordingPlaylist(contents->segments, false));
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->closed);
  EXPECT_EQ(RenderRecordingPlaylist(open->segments, true), text);
}

// In "HoleKeepsLaterNumbers" 6 is followed by 9, which gives one tag, and 9 must not come back as
// 7. A change of init section alone gives none. "init,1.mp4" holds the comma that separates
// attributes, so its quoted value has to be read as a unit. In "NamesThatAreNotPlainURIs" an
// unescaped "?" or "#" would start a query or fragment and cut the file name short, and a bare "%"
// would look like an escape.
INSTANTIATE_TEST_SUITE_P(
    Table, RoundTrip,
    ::testing::Values(
        RoundTripCase{"OutOfOrderArrival",
                      {{12, 2, "c.ts"}, {10, 2, "a.ts"}, {11, 2, "b.ts"}},
                      {{10, "a.ts"}, {11, "b.ts"}, {12, "c.ts"}},
                      0},
        // ffmpeg's variant naming: the name says nothing usable about the number.
        RoundTripCase{"NamesUnrelatedToNumbers",
                      {{0, 2, "stream_10.ts"}, {1, 2, "stream_11.ts"}},
                      {{0, "stream_10.ts"}, {1, "stream_11.ts"}},
                      0},
        RoundTripCase{"HoleKeepsLaterNumbers",
                      {{5, 2, "a.ts"}, {6, 2, "b.ts"}, {9, 2, "c.ts"}, {10, 2, "d.ts"}},
                      {{5, "a.ts"}, {6, "b.ts"}, {9, "c.ts"}, {10, "d.ts"}},
                      1},
        RoundTripCase{"SourceDiscontinuityKept",
                      {{1, 2, "a.ts"}, {2, 2, "b.ts", true}},
                      {{1, "a.ts"}, {2, "b.ts"}},
                      1},
        RoundTripCase{"RepeatedNumberKeepsTheLastFile",
                      {{3, 2, "old.ts"}, {3, 2, "new.ts"}},
                      {{3, "new.ts"}},
                      0},
        RoundTripCase{"NamesThatAreNotPlainURIs",
                      {{1, 2, "chunk.ts?n=5"}, {2, 2, "a b#c%.ts"}},
                      {{1, "chunk.ts?n=5"}, {2, "a b#c%.ts"}},
                      0},
        RoundTripCase{
            "InitSectionChangesMidway",
            {{1, 2, "a.m4s", false, "init_0.mp4"},
             {2, 2, "b.m4s", false, "init_0.mp4"},
             {3, 2, "c.m4s", false, "init,1.mp4"}},
            {{1, "a.m4s", "init_0.mp4"}, {2, "b.m4s", "init_0.mp4"}, {3, "c.m4s", "init,1.mp4"}},
            0},
        RoundTripCase{"InitSectionAcrossAHole",
                      {{1, 2, "a.m4s", false, "init.mp4"}, {4, 2, "b.m4s", false, "init.mp4"}},
                      {{1, "a.m4s", "init.mp4"}, {4, "b.m4s", "init.mp4"}},
                      1},
        RoundTripCase{"Empty", {}, {}, 0}),
    [](const auto& info) { return info.param.name; });

TEST(ReadRecordingPlaylist, LeavesOutEntriesOutsideTheFolderAndRefusesNonPlaylists) {
  auto listed = ReadRecordingPlaylist(
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:1,\n../x.ts\n#EXTINF:1,\nsub/y.ts\n"
      "#EXTINF:1,\nz.ts\n");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // An entry left out still uses up its number: "../x.ts" is 7 and "sub/y.ts" is 8, so "z.ts" is
  // 9. Counting only the entries kept would give it 7.
  EXPECT_EQ((*listed)[0].sequence, 9u);
  EXPECT_EQ((*listed)[0].file, "z.ts");
  EXPECT_FALSE(ReadRecordingPlaylist("<html></html>"));
  // An empty text lacks "#EXTM3U" and is refused, whereas a header without entries, the "Empty"
  // row above, is a playlist with nothing in it.
  EXPECT_FALSE(ReadRecordingPlaylist(""));
}

TEST(RenderRecordingPlaylist, NamesTheInitSectionWhereItStartsChangesOrFollowsADiscontinuity) {
  std::string text = RenderRecordingPlaylist({{1, 2, "a.m4s", false, "i0.mp4"},
                                              {2, 2, "b.m4s", false, "i0.mp4"},
                                              {3, 2, "c.m4s", true, "i0.mp4"},
                                              {4, 2, "d.m4s", false, "i1.mp4"},
                                              {5, 2, "e.m4s", false, "i1.mp4"}},
                                             true);
  // Init sections raise the version from the 3 of plain segments to 6. The section is named three
  // times for five segments: before "a" where it starts, before "c" because a discontinuity
  // precedes it although the file is the same, and before "d" where the file changes. "b" and "e"
  // rely on the one in effect.
  EXPECT_NE(text.find("#EXT-X-VERSION:6\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"i0.mp4\"\n#EXTINF:2.000,\na.m4s\n"
                      "#EXTINF:2.000,\nb.m4s\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"i0.mp4\"\n"
                      "#EXTINF:2.000,\nc.m4s\n#EXT-X-MAP:URI=\"i1.mp4\"\n#EXTINF:2.000,\nd.m4s\n"
                      "#EXTINF:2.000,\ne.m4s\n#EXT-X-ENDLIST\n"),
            std::string::npos)
      << text;
  // Self-contained segments keep the plain form.
  text = RenderRecordingPlaylist({{1, 2, "a.ts"}}, true);
  EXPECT_NE(text.find("#EXT-X-VERSION:3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("#EXT-X-MAP"), std::string::npos) << text;
}

// A gap is listed with its duration and #EXT-X-GAP, needs no init section of
// its own (the one in effect carries on, with no discontinuity), reads back as
// a gap, and is no file to read.
TEST(RenderRecordingPlaylist, ListsAGapWithItsDurationAndReadsItBackAsNoFile) {
  const std::string text = RenderRecordingPlaylist({{1, 2, "a.m4s", false, "i0.mp4"},
                                                    {2, 1.5, "b.m4s", false, "", 0, true},
                                                    {3, 2, "c.m4s", false, "i0.mp4"}},
                                                   true);
  // The init sections alone would need version 6; the gap raises it to 8, since the version has to
  // suit the most demanding entry. "c.m4s" follows the gap without a second #EXT-X-MAP, because an
  // entry with no section of its own does not end the one in effect.
  EXPECT_NE(text.find("#EXT-X-VERSION:8\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-MAP:URI=\"i0.mp4\"\n#EXTINF:2.000,\na.m4s\n"
                      "#EXT-X-GAP\n#EXTINF:1.500,\nb.m4s\n#EXTINF:2.000,\nc.m4s\n"),
            std::string::npos)
      << text;
  auto contents = ParseRecordingPlaylist(text);
  ASSERT_TRUE(contents);
  ASSERT_EQ(contents->segments.size(), 3u);
  EXPECT_FALSE(contents->segments[0].gap);
  EXPECT_TRUE(contents->segments[1].gap);
  EXPECT_EQ(contents->segments[1].sequence, 2u);
  EXPECT_DOUBLE_EQ(contents->segments[1].duration, 1.5);
  EXPECT_FALSE(contents->segments[2].gap);
  EXPECT_FALSE(contents->segments[2].discontinuity);
  auto listed = ReadRecordingPlaylist(text);
  ASSERT_TRUE(listed);
  // The two readers differ here. ParseRecordingPlaylist returns all three entries with the gap
  // flagged, while ReadRecordingPlaylist returns only files that can be read, so "c.m4s" moves up
  // to index 1.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].file, "c.m4s");
  EXPECT_EQ((*listed)[1].init, "i0.mp4");
}

TEST(ReadRecordingPlaylist, KeepsOnlySegmentsWhoseInitSectionIsAFileOfTheFolder) {
  auto listed = ReadRecordingPlaylist(
      "#EXTM3U\n#EXTINF:1,\nplain.ts\n"
      "#EXT-X-MAP:URI=\"../init.mp4\"\n#EXTINF:1,\nout.m4s\n"
      "#EXT-X-MAP:URI=\"http://x/init.mp4\"\n#EXTINF:1,\nremote.m4s\n"
      "#EXT-X-MAP:BYTERANGE=\"10@0\", URI=\"in%20it.mp4\"\n#EXTINF:1,\nin.m4s\n");
  ASSERT_TRUE(listed);
  // Without a media sequence the numbers start at 0, so the four entries are 0 to 3 and "in.m4s"
  // keeps 3 although 1 and 2 are left out. Those two are plain names inside the folder; it is
  // their init section, in the parent folder or on a server, that rules them out. The last
  // #EXT-X-MAP has another attribute and a blank before its URI, and "%20" comes back as a space.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].file, "plain.ts");
  EXPECT_EQ((*listed)[0].init, "");
  EXPECT_EQ((*listed)[1].file, "in.m4s");
  EXPECT_EQ((*listed)[1].sequence, 3u);
  EXPECT_EQ((*listed)[1].init, "in it.mp4");
}

TEST(ParseRecordingPlaylist, ReadsDurationsAndDiscontinuitiesOfEachEntry) {
  auto contents = ParseRecordingPlaylist(
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:2.5,\na.ts\n#EXT-X-DISCONTINUITY\n"
      "#EXTINF:1.250,title\nb.ts\n#EXTINF:bad,\nc.ts\n");
  ASSERT_TRUE(contents);
  EXPECT_FALSE(contents->closed);
  ASSERT_EQ(contents->segments.size(), 3u);
  EXPECT_DOUBLE_EQ(contents->segments[0].duration, 2.5);
  EXPECT_FALSE(contents->segments[0].discontinuity);
  EXPECT_EQ(contents->segments[1].sequence, 5u);
  EXPECT_DOUBLE_EQ(contents->segments[1].duration, 1.25);
  EXPECT_TRUE(contents->segments[1].discontinuity);
  // An unreadable duration counts as 0 and the entry stays, since dropping it would lose a
  // recorded file. The discontinuity before "b.ts" applies to that entry alone and is used up by
  // the time "c.ts" is read.
  EXPECT_DOUBLE_EQ(contents->segments[2].duration, 0);
  EXPECT_FALSE(contents->segments[2].discontinuity);
  EXPECT_FALSE(ParseRecordingPlaylist("no playlist"));
}

TEST(ReadEventIndex, ReadsBackWhatWasRenderedAndSkipsOtherEntries) {
  std::vector<IndexedVariant> variants = {
      {"1080p", 5000000, "1920x1080"}, {"odd name%", 800000, ""}, {"240p", 300000, "426x240"}};
  // The label is also the variant's folder name in the index, so "odd name%" has to be escaped
  // when written and restored when read. The order of the variants is kept as given.
  auto read = ReadEventIndex(RenderEventIndex(variants));
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), 3u);
  for (size_t i = 0; i < variants.size(); ++i) {
    EXPECT_EQ((*read)[i].label, variants[i].label);
    EXPECT_EQ((*read)[i].bandwidth, variants[i].bandwidth);
    EXPECT_EQ((*read)[i].resolution, variants[i].resolution);
  }
  read = ReadEventIndex(
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://x/y.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2\n../recording.m3u8\na/recording.m3u8\n");
  ASSERT_TRUE(read);
  // None of the three addresses counts: the first is on a server, the second has ".." for its
  // folder, and the third has no #EXT-X-STREAM-INF of its own, because the second used it up. The
  // message after "<<" is evaluated only on failure, so element 0 is not touched when the list is
  // empty.
  EXPECT_TRUE(read->empty()) << (*read)[0].label;
  EXPECT_FALSE(ReadEventIndex("<html>"));
}

TEST(ParseEventIndex, ReadsBackAudioRenditionsAndTheGroupsVariantsName) {
  std::vector<IndexedVariant> variants = {{"720p", 1280000, "1280x720", "aud"},
                                          {"360p", 640000, "", "gone"}};
  std::vector<IndexedRendition> audio = {
      {"aud", "English \"main\"", "en", "2", true, false, "audio_aud_English"},
      {"aud", "Commentary", "", "", false, true, ""}};
  // The double quotes inside the name are dropped, since a quoted attribute value cannot contain
  // them. AUTOSELECT=YES is written although the first rendition has `autoselect` false: being the
  // default implies it. The second rendition has no label, that is no playlist of its own, yet it
  // is still listed and reads back with an empty label.
  std::string text = RenderEventIndex(variants, audio);
  EXPECT_NE(text.find("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English main\","
                      "LANGUAGE=\"en\",DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"2\","
                      "URI=\"audio_aud_English/recording.m3u8\"\n"),
            std::string::npos)
      << text;
  auto index = ParseEventIndex(text);
  ASSERT_TRUE(index) << index.error().Message();
  ASSERT_EQ(index->variants.size(), 2u);
  EXPECT_EQ(index->variants[0].audio, "aud");
  // A group the index does not hold is not named.
  EXPECT_EQ(index->variants[1].audio, "");
  ASSERT_EQ(index->audio.size(), 2u);
  EXPECT_EQ(index->audio[0].name, "English main");
  EXPECT_EQ(index->audio[0].label, "audio_aud_English");
  EXPECT_TRUE(index->audio[0].is_default);
  EXPECT_EQ(index->audio[0].channels, "2");
  EXPECT_EQ(index->audio[1].label, "");
  EXPECT_TRUE(index->audio[1].autoselect);
  EXPECT_FALSE(index->audio[1].is_default);
  // Renditions of other kinds, or outside the event, are not read.
  index = ParseEventIndex(
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"en\",URI=\"s/recording.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",URI=\"http://h/a.m3u8\"\n");
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->audio.empty());
}

// Subtitles are listed with their type, language and default flag, and a
// variant names their group only when a recorded rendition of it is listed.
TEST(ParseEventIndex, ReadsBackSubtitlesRenditionsAndTheGroupVariantsName) {
  IndexedVariant hd;
  hd.label = "720p";
  hd.audio = "aud";
  hd.subtitles = "subs";
  IndexedVariant sd;
  sd.label = "360p";
  sd.subtitles = "none";
  IndexedRendition audio;
  audio.group = "aud";
  audio.name = "main";
  audio.label = "audio_aud_main";
  IndexedRendition english;
  english.group = "subs";
  english.name = "English";
  english.language = "en";
  english.is_default = true;
  english.label = "subs_subs_English";
  english.type = kSubtitlesType;
  IndexedRendition unrecorded;  // no folder: nothing a player could load
  unrecorded.group = "none";
  unrecorded.name = "no folder";
  unrecorded.type = kSubtitlesType;
  // `sd` names the group "none", whose only rendition has no folder. That rendition is left out of
  // the index, so the variant must not name the group either, or it would point at something the
  // index does not hold.
  const std::string text = RenderEventIndex({hd, sd}, {audio, english, unrecorded});
  EXPECT_NE(text.find("#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English\","
                      "LANGUAGE=\"en\",DEFAULT=YES"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("no folder"), std::string::npos) << text;
  auto index = ParseEventIndex(text);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->audio.size(), 1u);
  // `type` was not set on this rendition, so this also checks that audio is its default.
  EXPECT_EQ(index->audio[0].type, kAudioType);
  ASSERT_EQ(index->subtitles.size(), 1u);
  EXPECT_EQ(index->subtitles[0].label, "subs_subs_English");
  EXPECT_EQ(index->subtitles[0].language, "en");
  EXPECT_TRUE(index->subtitles[0].is_default);
  EXPECT_EQ(index->subtitles[0].type, kSubtitlesType);
  ASSERT_EQ(index->variants.size(), 2u);
  EXPECT_EQ(index->variants[0].subtitles, "subs");
  EXPECT_EQ(index->variants[0].audio, "aud");
  EXPECT_EQ(index->variants[1].subtitles, "");
}

TEST(RecordingPlaylist, WritesAtMostOncePerIntervalAndFlushWritesTheRest) {
  TempDir dir;
  // With an hour between writes, time cannot cause a second write during the test. The first Add
  // writes at once, the second falls within the interval, and what follows on disk comes from
  // Flush or Close alone.
  RecordingPlaylist playlist(dir.path(), QuietLogger(), {.min_interval = std::chrono::hours(1)});
  playlist.Add({1, 2, "a.ts"});
  playlist.Add({2, 2, "b.ts"});
  auto first = ReadRecordingPlaylist(utils::ReadFile(playlist.Path()).value());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u) << "the second segment came within the interval";
  playlist.Flush();
  std::string text = utils::ReadFile(playlist.Path()).value();
  EXPECT_EQ(ReadRecordingPlaylist(text)->size(), 2u);
  // The type tells an open file from a finished one: EVENT while more may be appended, VOD with
  // the end tag after Close. Flush writes what is pending but leaves the playlist open.
  EXPECT_NE(text.find("#EXT-X-PLAYLIST-TYPE:EVENT"), std::string::npos);
  playlist.Close();
  text = utils::ReadFile(playlist.Path()).value();
  EXPECT_NE(text.find("#EXT-X-PLAYLIST-TYPE:VOD"), std::string::npos);
  EXPECT_TRUE(text.ends_with("#EXT-X-ENDLIST\n"));
}

TEST(RecordingPlaylist, WritesWhatRenderingTheAddedSegmentsGives) {
  // Out of order, a number added twice (the later one stays), init sections
  // that change and come back, a discontinuity, names that need escaping.
  const std::vector<RecordedSegment> added = {
      {5, 2, "e.m4s", false, "init_b.mp4"},
      {3, 2, "c.m4s", false, "init_a.mp4"},
      {4, 2.5, "d.m4s", true, "init_a.mp4"},
      {3, 1.5, "c2 #.m4s", false, "init_a.mp4"},
      {9, 4, "i.ts"},
      {6, 2, "f.m4s", false, "init_b.mp4"},
      {1, 2, "a.m4s", false, "init_a.mp4"},
  };
  TempDir dir;
  RecordingPlaylist playlist(dir.path(), QuietLogger(), {.min_interval = std::chrono::hours(1)});
  // All under way at once, as a poller hands them out: each waits for those
  // before it, so the file lists them in order.
  for (const RecordedSegment& s : added) playlist.Expect(s.epoch, s.sequence);
  for (const RecordedSegment& s : added) playlist.Add(s);
  playlist.Flush();
  // Number 1 is added last and is announced before any Add, so the other segments wait in memory
  // until it lands. That is how the second segment 3, "c2 #.m4s" of 1.5 seconds, can still replace
  // the first, and how the file comes out as 1, 3, 4, 5, 6, 9.
  EXPECT_EQ(utils::ReadFile(playlist.Path()).value(), RenderRecordingPlaylist(added, false));
  // The closed file is written whole from what the open one lists, which
  // reads the segment without an init section as one with the section in
  // effect there: a player reads both texts alike.
  playlist.Close();
  // Compares what a reader gets rather than the text, which may differ at segment 9: added without
  // an init section, it is read with "init_b.mp4", still in effect from 6. The parsed contents are
  // kept in a local variable so that the loop does not walk the segments of a temporary already
  // destroyed.
  const auto entries = [](std::string_view text) {
    std::vector<std::tuple<uint64_t, double, std::string, std::string, bool>> out;
    const RecordingContents contents = ParseRecordingPlaylist(text).value();
    for (const auto& s : contents.segments) {
      out.emplace_back(s.sequence, s.duration, s.file, s.init, s.discontinuity);
    }
    return out;
  };
  const std::string closed = utils::ReadFile(playlist.Path()).value();
  EXPECT_EQ(entries(closed), entries(RenderRecordingPlaylist(added, true)));
  EXPECT_TRUE(closed.ends_with("#EXT-X-ENDLIST\n"));
}

// Tells the two ways of writing apart: appending keeps the inode, while a whole write puts a new
// file under the same name and so changes it. Returns 0 when the file cannot be examined.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The file grows by appending while its header covers what lands, and is
// written whole when a segment needs more of it; either way it reads as the
// whole list rendered at once.
TEST(RecordingPlaylist, GrowsByAppendingAndIsWrittenWholeOnlyForAHeaderThatMustChange) {
  TempDir dir;
  // No interval, so each Add has reached the file by the time it returns, as the comparison inside
  // `add` requires.
  RecordingPlaylist playlist(dir.path(), QuietLogger(), {.min_interval = {}});
  std::vector<RecordedSegment> added;
  const auto add = [&](RecordedSegment s) {
    // The copy is taken first, because the next line moves `s` away.
    added.push_back(s);
    playlist.Add(std::move(s));
    EXPECT_EQ(utils::ReadFile(playlist.Path()).value(), RenderRecordingPlaylist(added, false));
  };
  add({0, 2, "seg_0.ts"});
  const ino_t first = InodeOf(playlist.Path());
  for (uint64_t n = 1; n < 20; ++n) add({n, 1.9, "seg_" + std::to_string(n) + ".ts"});
  EXPECT_EQ(InodeOf(playlist.Path()), first) << "appended in place";
  add({20, 6.5, "seg_20.ts"});  // past the target duration
  const ino_t second = InodeOf(playlist.Path());
  EXPECT_NE(second, first) << "written whole";
  add({22, 2, "seg_22.ts"});  // a hole
  add({23, 2, "seg_23.ts", true});
  // A hole and a discontinuity need only lines of their own in front of the entry, so both are
  // appended. The 6.5 seconds of segment 20 had changed the target duration, which stands in the
  // header and cannot be corrected by appending.
  EXPECT_EQ(InodeOf(playlist.Path()), second);
  add({24, 2, "seg_24.ts", false, "", 0, /*gap=*/true});  // a gap needs a later version
  // Compared with `second`, the file just replaced, and not with `first`: that file is long gone,
  // and the file system may give its inode number to a new one.
  EXPECT_NE(InodeOf(playlist.Path()), second);
  playlist.Close();
  EXPECT_EQ(utils::ReadFile(playlist.Path()).value(), RenderRecordingPlaylist(added, true));
}

// Segments land out of order: a later one waits for the ones under way
// before it, and goes on once they land or are dropped. Only that edge is
// held in memory.
TEST(RecordingPlaylist, ALaterSegmentWaitsForTheOnesUnderWayBeforeIt) {
  TempDir dir;
  RecordingPlaylist playlist(dir.path(), QuietLogger(), {.min_interval = {}});
  const auto listed = [&] {
    std::vector<uint64_t> out;
    auto text = utils::ReadFile(playlist.Path());
    // Until something is written there is no file, which counts here as an empty list.
    if (!text) return out;
    const auto segments = ReadRecordingPlaylist(*text).value();
    for (const auto& s : segments) out.push_back(s.sequence);
    return out;
  };
  for (uint64_t n : {1, 2, 3, 4}) playlist.Expect(0, n);
  playlist.Add({3, 2, "seg_3.ts"});
  playlist.Add({2, 2, "seg_2.ts"});
  // 2 and 3 have landed, but 1 is still under way, so nothing is written and both are held. Once 1
  // lands all three go out together; 4, also under way, does not hold back numbers below it.
  EXPECT_EQ(listed(), std::vector<uint64_t>{});
  EXPECT_EQ(playlist.Waiting(), 2u);
  playlist.Add({1, 2, "seg_1.ts"});
  EXPECT_EQ(listed(), (std::vector<uint64_t>{1, 2, 3}));
  playlist.Expect(0, 5);
  playlist.Add({5, 2, "seg_5.ts"});
  EXPECT_EQ(listed(), (std::vector<uint64_t>{1, 2, 3}));
  // Without Drop a segment that never arrives would hold back those after it until Close. Here 5
  // was waiting for 4 alone and is written as soon as 4 is given up.
  playlist.Drop(0, 4);  // failed for good
  EXPECT_EQ(listed(), (std::vector<uint64_t>{1, 2, 3, 5}));
  EXPECT_EQ(playlist.Waiting(), 0u);
  // One still under way at the close holds nothing back.
  playlist.Expect(0, 6);
  playlist.Add({7, 2, "seg_7.ts"});
  // Close does not wait for 6: it writes 7 and leaves a hole at the missing number.
  playlist.Close();
  EXPECT_EQ(listed(), (std::vector<uint64_t>{1, 2, 3, 5, 7}));
}

// A file taken away while the variant records is written whole again with
// what lands next, rather than appended to nothing.
TEST(RecordingPlaylist, AFileTakenAwayIsWrittenAgain) {
  TempDir dir;
  RecordingPlaylist playlist(dir.path(), QuietLogger(), {.min_interval = {}});
  playlist.Add({1, 2, "seg_1.ts"});
  ASSERT_EQ(::unlink(playlist.Path().c_str()), 0);
  playlist.Add({2, 2, "seg_2.ts"});  // fails, and is kept
  playlist.Add({3, 2, "seg_3.ts"});
  playlist.Close();
  auto listed = ReadRecordingPlaylist(utils::ReadFile(playlist.Path()).value());
  ASSERT_TRUE(listed);
  // The two are 2 and 3. Segment 1 had already been written and was no longer held in memory, so
  // its entry went with the file; 2 survives because a segment whose write fails is kept for the
  // next one.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].sequence, 2u);
}

TEST(RecordingPlaylist, SegmentsAddedFromManyThreadsAreAllListed) {
  TempDir dir;
  RecordingPlaylist playlist(dir.path(), QuietLogger(), {.min_interval = {}});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value, as the loop changes it while the threads run. The numbers do not
    // overlap: thread 1 adds 1, 5, 9 and so on up to 197, and the four together cover 0 to 199
    // once each.
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 50; ++i) {
        uint64_t seq = i * 4 + static_cast<uint64_t>(t);
        playlist.Add({seq, 1, "s" + std::to_string(seq) + ".ts"});
      }
    });
  }
  // Destroying a std::jthread joins it, so all Adds are done before Close. The segments arrive in
  // no fixed order and none was announced with Expect, yet the closed file must list them by
  // number.
  threads.clear();
  playlist.Close();
  auto listed = ReadRecordingPlaylist(utils::ReadFile(playlist.Path()).value());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 200u);
  for (uint64_t i = 0; i < 200; ++i) EXPECT_EQ((*listed)[i].sequence, i);
}

TEST(RecordingPlaylist, FfprobeReadsTheRecordedDurationAndTheIndexOpensEveryVariant) {
  TempDir event;
  const auto& fixtures = segmill::testing::FixtureSegments();
  for (std::string label : {"720p", "360p"}) {
    ASSERT_TRUE(utils::EnsureDir(event.Join(label)));
  }
  ASSERT_TRUE(
      WriteEventIndex(event.path(), {{"720p", 1280000, "1280x720"}, {"360p", 640000, "640x360"}}));
  for (std::string label : {"720p", "360p"}) {
    RecordingPlaylist playlist(event.Join(label), QuietLogger());
    // Three of the fixture segments, the middle one missing.
    for (int i : {0, 1, 3}) {
      // The names run from 10 while the numbers run from 0, so a reader taking the number from the
      // name would be wrong. The file is put in place before Add lists it, so that the playlist
      // does not name a file that is not there yet.
      std::string file = "stream_" + std::to_string(10 + i) + ".ts";
      ASSERT_TRUE(utils::ReplaceFile(event.Join(label + "/" + file), fixtures[i]));
      playlist.Add({static_cast<uint64_t>(i), 1.0, file});
    }
    // Closing first matters to ffprobe: without the end tag it would take the playlist for a live
    // stream, which has no total duration.
    playlist.Close();
    ProcessResult r = RunProcess(Context::Background(),
                                 {"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                  "-of", "default=nw=1:nk=1", playlist.Path()},
                                 {.time_limit = std::chrono::seconds(30)});
    ASSERT_TRUE(r.status.has_value()) << r.output;
    // Three listed segments of 1.0 second make 3.0; the missing number 2 adds a discontinuity but
    // no time. The tolerance allows for the real length of the media.
    EXPECT_NEAR(std::stod(r.output), 3.0, 0.3) << r.output;
  }
  ProcessResult r = RunProcess(Context::Background(),
                               {"ffprobe", "-v", "error", "-show_entries", "program=program_id",
                                "-of", "csv=p=0", event.Join(std::string(kEventIndexName))},
                               {.time_limit = std::chrono::seconds(30)});
  ASSERT_TRUE(r.status.has_value()) << r.output;
  // ffprobe presents each variant of the index as a program, numbered from 0, so finding both 0
  // and 1 shows that both variants were opened.
  EXPECT_NE(r.output.find('0'), std::string::npos) << r.output;
  EXPECT_NE(r.output.find('1'), std::string::npos) << r.output;
}

}  // namespace
}  // namespace segmill::archive
