// A segment is its variant, epoch and sequence number, whatever URI it is
// listed under: one table of playlist sequences, each with the files, the
// recording playlist and the manifest it must leave, then runs of one event
// that resume from its journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/archive/journal.h"
#include "pkg/archive/layout.h"
#include "pkg/archive/recording_playlist.h"
#include "pkg/media/stream.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"
#include "tests/support/hls_origin.h"
#include "tests/support/quiet_logger.h"
#include "tests/support/temp_dir.h"

namespace segmill::media {
namespace {

using namespace std::chrono_literals;
using segmill::testing::HlsOrigin;
using segmill::testing::ReadFile;
using segmill::testing::Reply;
using segmill::testing::RequestRecord;
using segmill::testing::TempDir;

// A playlist of `lines` (each "#EXTINF:1,\n" is added before a URI line).
std::string Playlist(const std::string& head, const std::vector<std::string>& lines,
                     bool closed = false) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n" + head;
  for (const auto& line : lines) {
    text += line.starts_with('#') ? line + "\n" : "#EXTINF:1,\n" + line + "\n";
  }
  if (closed) text += "#EXT-X-ENDLIST\n";
  return text;
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override { origin_.Start(); }

  // Serves `playlists` in turn (the last one again and again) and records the
  // variant until its playlist is closed.
  void Record(std::vector<std::string> playlists,
              std::shared_ptr<const archive::JournalContents> history = nullptr) {
    // A segment's body names the path it was fetched from, query left out.
    for (const auto& text : playlists) {
      for (size_t at = text.find("\n/s/"); at != std::string::npos;
           at = text.find("\n/s/", at + 1)) {
        const std::string uri = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
        const std::string path = uri.substr(0, uri.find('?'));
        origin_.AddHandler(path, [path](const RequestRecord&) { return Reply::Text(200, path); });
      }
    }
    auto loads = std::make_shared<std::atomic<size_t>>(0);
    origin_.AddHandler("/p/index.m3u8", [playlists, loads](const RequestRecord&) {
      const size_t n = std::min(loads->fetch_add(1), playlists.size() - 1);
      return Reply::Text(200, playlists[n]);
    });
    auto v = std::make_shared<StreamVariant>();
    v->URL = origin_.Url("/p/index.m3u8");
    v->BaseURL = *ParseUrl(v->URL);
    v->Resolution = "720p";
    v->OutputDir = dir_.Join("ev/720p");
    v->Writer = writer_;
    v->Playlist = std::make_shared<archive::RecordingPlaylist>(v->OutputDir, quiet_);
    ASSERT_TRUE(utils::EnsureDir(dir_.Join("ev")));
    auto journal = archive::Journal::Open(dir_.Join("ev"), quiet_);
    ASSERT_TRUE(journal) << journal.error().Message();
    PollerEnv env{.registry = &registry_,
                  .logger = quiet_,
                  .refresh_delay = 20ms,
                  .journal = *journal,
                  .history = std::move(history)};
    VariantDownloader(Context::Background(), v, writer_, env);
  }

  // The files of the variant folder with their bodies, playlist left out.
  std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Join("ev/720p"))) {
      const std::string name = entry.path().filename();
      if (name != archive::kRecordingPlaylistName) out[name] = ReadFile(entry.path());
    }
    return out;
  }

  // The recording playlist's entries as "<epoch>:<seq>=<file>", in order.
  std::vector<std::string> Listed() {
    auto contents = archive::ParseRecordingPlaylist(ReadFile(dir_.Join("ev/720p/recording.m3u8")));
    EXPECT_TRUE(contents) << contents.error().Message();
    std::vector<std::string> out;
    if (!contents) return out;
    EXPECT_TRUE(contents->closed);
    for (const auto& s : contents->segments) {
      out.push_back(fmt::format("{}:{}={}", s.epoch, s.sequence, s.file));
    }
    return out;
  }

  std::set<std::string> Manifest() {
    std::set<std::string> out;
    for (const auto& item : writer_->Segments()) out.insert(item.SeqNo);
    return out;
  }

  std::shared_ptr<const archive::JournalContents> History() {
    auto read = archive::ReadJournal(dir_.Join("ev"));
    EXPECT_TRUE(read) << read.error().Message();
    return std::make_shared<archive::JournalContents>(read.value_or(archive::JournalContents{}));
  }

  HlsOrigin origin_;
  TempDir dir_;
  health::Registry registry_;
  logging::Logger quiet_ = segmill::testing::QuietLogger();
  std::shared_ptr<ManifestWriter> writer_ = std::make_shared<ManifestWriter>("/x.json", quiet_);
};

struct SequenceCase {
  std::string name;
  std::vector<std::string> playlists;
  std::map<std::string, std::string> files;  // name -> the path it was fetched from
  std::vector<std::string> listed;
  int64_t restarts;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class PlaylistSequences : public Identity, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(PlaylistSequences, LeaveEachSegmentOnceUnderItsIdentity) {
  const SequenceCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Record(c.playlists));
  EXPECT_EQ(Stored(), c.files);
  // Each segment was fetched once, whatever its query: a body is its path,
  // but for a byte range, which is one of several cut from one resource.
  for (const auto& [file, path] : c.files) {
    if (path.ends_with(".ts")) {
      EXPECT_EQ(origin_.RequestCount(path), 1) << path;
    }
  }
  EXPECT_EQ(Listed(), c.listed);
  std::set<std::string> manifest;
  for (const auto& entry : c.listed) {
    const auto colon = entry.find(':');
    const auto eq = entry.find('=');
    const archive::SegmentId id{std::stoull(entry.substr(0, colon)),
                                std::stoull(entry.substr(colon + 1, eq - colon - 1))};
    manifest.insert(archive::ManifestSequence(id));
  }
  EXPECT_EQ(Manifest(), manifest);
  auto snap = registry_.TakeSnapshot();
  ASSERT_EQ(snap.Download.Variants.size(), 1u);
  EXPECT_EQ(snap.Download.Variants[0].Restarts, c.restarts);
  EXPECT_EQ(snap.Download.Variants[0].SegmentsFailed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlaylistSequences,
    ::testing::Values(
        // A signing CDN: every load lists the same segments under new tokens.
        SequenceCase{
            "TokensThatChangePerLoad",
            {Playlist("#EXT-X-MEDIA-SEQUENCE:10\n", {"/s/a10.ts?t=1", "/s/a11.ts?t=1"}),
             Playlist("#EXT-X-MEDIA-SEQUENCE:10\n", {"/s/a10.ts?t=2", "/s/a11.ts?t=2"}),
             Playlist("#EXT-X-MEDIA-SEQUENCE:11\n", {"/s/a11.ts?t=3", "/s/a12.ts?t=3"}, true)},
            {{"seg_10.ts", "/s/a10.ts"}, {"seg_11.ts", "/s/a11.ts"}, {"seg_12.ts", "/s/a12.ts"}},
            {"0:10=seg_10.ts", "0:11=seg_11.ts", "0:12=seg_12.ts"},
            0},
        // An encoder restarted from 0, with names it used before.
        SequenceCase{"SequenceGoesBack",
                     {Playlist("#EXT-X-MEDIA-SEQUENCE:10\n", {"/s/a10.ts", "/s/a11.ts"}),
                      Playlist("", {"/s/b0.ts", "/s/b1.ts"}, true)},
                     {{"seg_10.ts", "/s/a10.ts"},
                      {"seg_11.ts", "/s/a11.ts"},
                      {"seg_e1_0.ts", "/s/b0.ts"},
                      {"seg_e1_1.ts", "/s/b1.ts"}},
                     {"0:10=seg_10.ts", "0:11=seg_11.ts", "1:0=seg_e1_0.ts", "1:1=seg_e1_1.ts"},
                     1},
        SequenceCase{"SequenceGoesBackAfterADiscontinuity",
                     {Playlist("#EXT-X-MEDIA-SEQUENCE:3\n", {"/s/a3.ts", "/s/a4.ts"}),
                      Playlist("#EXT-X-MEDIA-SEQUENCE:1\n",
                               {"#EXT-X-DISCONTINUITY", "/s/b1.ts", "/s/b2.ts"}, true)},
                     {{"seg_3.ts", "/s/a3.ts"},
                      {"seg_4.ts", "/s/a4.ts"},
                      {"seg_e1_1.ts", "/s/b1.ts"},
                      {"seg_e1_2.ts", "/s/b2.ts"}},
                     {"0:3=seg_3.ts", "0:4=seg_4.ts", "1:1=seg_e1_1.ts", "1:2=seg_e1_2.ts"},
                     1},
        // The same numbers again, under a later discontinuity number.
        SequenceCase{"SameNumbersUnderANewDiscontinuityNumber",
                     {Playlist("#EXT-X-MEDIA-SEQUENCE:5\n", {"/s/a5.ts", "/s/a6.ts"}),
                      Playlist("#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n",
                               {"/s/b5.ts", "/s/b6.ts"}, true)},
                     {{"seg_5.ts", "/s/a5.ts"},
                      {"seg_6.ts", "/s/a6.ts"},
                      {"seg_e1_5.ts", "/s/b5.ts"},
                      {"seg_e1_6.ts", "/s/b6.ts"}},
                     {"0:5=seg_5.ts", "0:6=seg_6.ts", "1:5=seg_e1_5.ts", "1:6=seg_e1_6.ts"},
                     1},
        // A server without #EXT-X-DISCONTINUITY-SEQUENCE: the number a
        // segment is listed under drops once the tag leaves the window, which
        // is no restart.
        SequenceCase{"DiscontinuityTagLeavingTheWindow",
                     {Playlist("#EXT-X-MEDIA-SEQUENCE:1\n",
                               {"/s/a1.ts", "#EXT-X-DISCONTINUITY", "/s/a2.ts"}),
                      Playlist("#EXT-X-MEDIA-SEQUENCE:2\n",
                               {"#EXT-X-DISCONTINUITY", "/s/a2.ts", "/s/a3.ts"}),
                      Playlist("#EXT-X-MEDIA-SEQUENCE:3\n", {"/s/a3.ts", "/s/a4.ts"}, true)},
                     {{"seg_1.ts", "/s/a1.ts"},
                      {"seg_2.ts", "/s/a2.ts"},
                      {"seg_3.ts", "/s/a3.ts"},
                      {"seg_4.ts", "/s/a4.ts"}},
                     {"0:1=seg_1.ts", "0:2=seg_2.ts", "0:3=seg_3.ts", "0:4=seg_4.ts"},
                     0},
        // One resource cut into byte ranges: each range a segment of its own.
        SequenceCase{
            "ByteRangesOfOneResource",
            {Playlist("",
                      {"#EXT-X-BYTERANGE:4@0", "/s/main.ts", "#EXT-X-BYTERANGE:5@4", "/s/main.ts"},
                      true)},
            {{"seg_0.ts", "/s/m"}, {"seg_1.ts", "ain.t"}},  // of "/s/main.ts"
            {"0:0=seg_0.ts", "0:1=seg_1.ts"},
            0}),
    [](const auto& info) { return info.param.name; });

TEST_F(Identity, ARunOnARecordedEventFetchesOnlyWhatIsNew) {
  ASSERT_NO_FATAL_FAILURE(Record({Playlist("", {"/s/a0.ts", "/s/a1.ts", "/s/a2.ts"}, true)}));
  // The window moved on while no run recorded; tokens changed too.
  writer_ = std::make_shared<ManifestWriter>("/x.json", quiet_);
  ASSERT_NO_FATAL_FAILURE(Record({Playlist("#EXT-X-MEDIA-SEQUENCE:1\n",
                                           {"/s/a1.ts?t=9", "/s/a2.ts?t=9", "/s/a3.ts?t=9"}, true)},
                                 History()));
  for (const char* path : {"/s/a0.ts", "/s/a1.ts", "/s/a2.ts", "/s/a3.ts"}) {
    EXPECT_EQ(origin_.RequestCount(path), 1) << path;
  }
  EXPECT_EQ(Listed(), (std::vector<std::string>{"0:0=seg_0.ts", "0:1=seg_1.ts", "0:2=seg_2.ts",
                                                "0:3=seg_3.ts"}));
  auto history = History();
  EXPECT_EQ(history->runs, 2u);
  EXPECT_EQ(history->variants.at("720p").segments.size(), 4u);
}

TEST_F(Identity, ARunAfterTheStreamWasNumberedAnewKeepsBothStretches) {
  ASSERT_NO_FATAL_FAILURE(
      Record({Playlist("#EXT-X-MEDIA-SEQUENCE:7\n", {"/s/a7.ts", "/s/a8.ts", "/s/a9.ts"}, true)}));
  ASSERT_NO_FATAL_FAILURE(Record({Playlist("", {"/s/b0.ts", "/s/b1.ts"}, true)}, History()));
  EXPECT_EQ(Stored(), (std::map<std::string, std::string>{{"seg_7.ts", "/s/a7.ts"},
                                                          {"seg_8.ts", "/s/a8.ts"},
                                                          {"seg_9.ts", "/s/a9.ts"},
                                                          {"seg_e1_0.ts", "/s/b0.ts"},
                                                          {"seg_e1_1.ts", "/s/b1.ts"}}));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"0:7=seg_7.ts", "0:8=seg_8.ts", "0:9=seg_9.ts",
                                                "1:0=seg_e1_0.ts", "1:1=seg_e1_1.ts"}));
  EXPECT_EQ(registry_.TakeSnapshot().Download.Variants[0].Restarts, 1);
}

// A segment the source marks #EXT-X-GAP has no media: it is never requested,
// the recording lists it as a gap with its duration (also the last one of a
// closed playlist, listed before the playlist is finished), and a later run
// that resumes from the journal lists it again, neither fetching nor counting
// it.
TEST_F(Identity, AGapSegmentIsListedAsAGapAndNeverRequested) {
  const std::string closed =
      Playlist("#EXT-X-MEDIA-SEQUENCE:1\n",
               {"#EXT-X-GAP", "/s/a1.ts", "/s/a2.ts", "#EXT-X-GAP", "/s/a3.ts"}, true);
  ASSERT_NO_FATAL_FAILURE(
      Record({Playlist("", {"/s/a0.ts", "#EXT-X-GAP", "/s/a1.ts", "/s/a2.ts"}), closed}));
  const auto check = [this](int64_t marked_gaps) {
    EXPECT_EQ(origin_.RequestCount("/s/a1.ts"), 0);
    EXPECT_EQ(origin_.RequestCount("/s/a3.ts"), 0);
    EXPECT_EQ(Stored(), (std::map<std::string, std::string>{{"seg_0.ts", "/s/a0.ts"},
                                                            {"seg_2.ts", "/s/a2.ts"}}));
    const std::string text = ReadFile(dir_.Join("ev/720p/recording.m3u8"));
    EXPECT_NE(text.find("seg_0.ts\n#EXT-X-GAP\n#EXTINF:1.000,\nseg_1.ts\n#EXTINF:1.000,\nseg_2.ts\n"
                        "#EXT-X-GAP\n#EXTINF:1.000,\nseg_3.ts\n#EXT-X-ENDLIST\n"),
              std::string::npos)
        << text;
    const health::VariantStatus v = registry_.TakeSnapshot().Download.Variants.at(0);
    EXPECT_EQ(v.MarkedGaps, marked_gaps);
    EXPECT_EQ(v.Gaps, 0);
    EXPECT_EQ(v.SegmentsFailed, 0);
  };
  check(2);
  const auto history = History();
  const auto& journaled = history->variants.at("720p").segments;
  ASSERT_EQ(journaled.size(), 4u);
  for (const archive::JournalSegment& s : journaled) {
    EXPECT_EQ(s.gap, s.id.sequence == 1 || s.id.sequence == 3);
  }
  ASSERT_NO_FATAL_FAILURE(Record({closed}, history));
  // A run starts its figures afresh: the gaps listed again are no new ones.
  check(0);
}

TEST(Journal, ReadsBackWhatWasAddedAndSkipsATornLine) {
  TempDir dir;
  {
    auto journal = archive::Journal::Open(dir.path(), segmill::testing::QuietLogger());
    ASSERT_TRUE(journal);
    (*journal)->AddSegment({.label = "720p",
                            .id = {0, 41},
                            .file = "seg_41.ts",
                            .duration = 2.5,
                            .discontinuity = true,
                            .dseq = 3,
                            .init = "init_0123456789abcdef.mp4"});
    (*journal)->AddInit("720p", "init_0123456789abcdef.mp4");
    (*journal)->AddSegment({.label = "720p", .id = {1, 2}, .file = "seg_e1_2.ts"});
    (*journal)->AddSegment({.label = "audio_a_en", .id = {0, 9}, .file = "seg_9.aac"});
  }
  // A run killed mid-line, and a line of a kind this reader does not know.
  const std::string path = dir.Join("journal.jsonl");
  std::string text = ReadFile(path) + R"({"kind":"share","file":"x"})" + "\n" +
                     R"({"kind":"segment","label":"720p","epoch":1,"seq":3,"fi)";
  ASSERT_TRUE(utils::ReplaceFile(path, text));
  {
    // The next run ends the torn line before its own.
    auto journal = archive::Journal::Open(dir.path(), segmill::testing::QuietLogger());
    ASSERT_TRUE(journal);
    (*journal)->AddSegment({.label = "720p", .id = {1, 4}, .file = "seg_e1_4.ts"});
    // A transfer writes beside it, through a journal of its own: what is on
    // the share (twice, as a rescan finds it again), and a deleted copy.
    auto transfer = archive::Journal::Open(dir.path(), segmill::testing::QuietLogger(),
                                           {.writer = archive::Journal::Writer::kTransfer});
    ASSERT_TRUE(transfer);
    (*transfer)->AddShared("720p", "seg_41.ts");
    (*transfer)->AddShared("720p", "seg_41.ts");
    (*transfer)->AddShared("720p", "seg_e1_4.ts");
    (*transfer)->AddDeleted("720p", "seg_41.ts");
    (*transfer)->AddShared("720p", "init_0123456789abcdef.mp4");
  }
  auto read = archive::ReadJournal(dir.path());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->runs, 2u) << "a transfer is no run of the recorder";
  EXPECT_EQ(read->variants.at("720p").on_share, 2u);
  EXPECT_EQ(read->variants.at("audio_a_en").on_share, 0u);
  const archive::VariantHistory& v = read->variants.at("720p");
  ASSERT_EQ(v.segments.size(), 3u);
  EXPECT_EQ(v.segments[0].file, "seg_41.ts");
  EXPECT_EQ(v.segments[0].duration, 2.5);
  EXPECT_TRUE(v.segments[0].discontinuity);
  EXPECT_EQ(v.segments[0].dseq, 3u);
  EXPECT_EQ(v.segments[0].init, "init_0123456789abcdef.mp4");
  EXPECT_EQ(v.segments[2].id, (archive::SegmentId{1, 4}));
  EXPECT_EQ(v.inits, std::vector<std::string>{"init_0123456789abcdef.mp4"});
  EXPECT_EQ(v.epoch, 1u);
  EXPECT_EQ(v.last_sequence, 4u);
  EXPECT_EQ(read->variants.at("audio_a_en").segments.size(), 1u);
  // No journal yet: nothing recorded, no error.
  TempDir empty;
  auto none = archive::ReadJournal(empty.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->variants.empty());
  EXPECT_EQ(none->runs, 0u);
}

}  // namespace
}  // namespace segmill::media
