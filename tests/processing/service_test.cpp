// The processing service over a real temporary share: scanning, the event
// choice, the concat list, the failure path and the registry stages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <map>
#include <utility>
#include <vector>

#include "pkg/archive/layout.h"
#include "pkg/archive/recording_playlist.h"
#include "pkg/processing/ffmpeg.h"
#include "pkg/utils/paths.h"
#include "tests/processing/processing_fixture.h"

namespace segmill::processing::testing {
namespace {

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST_F(ProcessingTest, RecordingPlaylistGivesTheNumbersWhateverTheNames) {
  // ffmpeg's variant naming: the variant index runs into the number, so the
  // names alone would line 720p's segment 0 up with 1080p's segment 10.
  cfg_.Processing.Prefer = "smallest";  // 720p first, 1080p fills its hole
  const std::string ev = "cup";
  for (int seq = 0; seq < 4; ++seq) Put(ev + "/1080p/stream_" + std::to_string(seq) + ".ts");
  for (int seq : {0, 1, 3}) Put(ev + "/720p/stream_1" + std::to_string(seq) + ".ts");
  Put(ev + "/1080p/recording.m3u8",
      archive::RenderRecordingPlaylist({{0, 1, "stream_0.ts"},
                                        {1, 1, "stream_1.ts"},
                                        {2, 1, "stream_2.ts"},
                                        {3, 1, "stream_3.ts"},
                                        {4, 1, "not_on_the_share.ts"}},
                                       true));
  Put(ev + "/720p/recording.m3u8",
      archive::RenderRecordingPlaylist(
          {{0, 1, "stream_10.ts"}, {1, 1, "stream_11.ts"}, {3, 1, "stream_13.ts"}}, true));

  auto service = Service(ev);
  ASSERT_TRUE(service);
  ASSERT_FALSE(service->Start(Context::Background()));
  const std::string root = share_.path() + "/" + ev + "/";
  EXPECT_EQ(ReadFile(out_.Join(ev + "/" + ev + ".txt")),
            "file '" + root + "720p/stream_10.ts'\n" + "file '" + root + "720p/stream_11.ts'\n" +
                "file '" + root + "1080p/stream_2.ts'\n" + "file '" + root +
                "720p/stream_13.ts'\n");
}

TEST_F(ProcessingTest, ScanKeepsOnePreferredSegmentPerNumberInNumericOrder) {
  cfg_.Processing.Prefer = "smallest";
  const std::string ev = "it's on";
  Put(ev + "/1080p/media_0007.ts");
  Put(ev + "/720p/media_0007.TS");  // 720p ranks above 1080p
  Put(ev + "/1080p/media_0010.ts");
  Put(ev + "/1080p/media_0002.ts");
  Put(ev + "/2160p/media_0002.ts");  // unlisted: loses to 1080p
  Put(ev + "/2160p/media_0050.ts");  // unlisted, but alone
  Put(ev + "/720p/media_0033.ts");
  Put(ev + "/720p/media_0005 it's.ts");
  Put(ev + "/1080p/media_-001.ts");                     // no sequence number is negative
  Put(ev + "/1080p/clip-xyz.ts");                       // no number: skipped
  Put(ev + "/1080p/a.ts");                              // too short: skipped
  Put(ev + "/1080p/notes.txt");                         // not a segment
  Put(ev + "/720p/media_0006\nfile '/etc/passwd'.ts");  // would inject a directive
  Put(ev + "/720P/media_0001.ts");                      // not a resolution folder
  Put(ev + "/audio/media_0001.ts");                     // nor this
  Put(ev + "/480p", "a file, not a folder");
  ASSERT_TRUE(utils::EnsureDir(share_.Join(ev + "/1080p/media_0003.ts")));  // a folder

  auto service = Service(ev);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->GetResolutions().value(),
            (std::vector<std::string>{"1080p", "2160p", "720p"}));

  auto st = service->Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to run ffmpeg: ")) << st.error().Message();

  const std::string root = share_.path() + "/it'\\''s on/";
  EXPECT_EQ(ReadFile(out_.Join(ev + "/" + ev + ".txt")), "file '" + root +
                                                             "1080p/media_0002.ts'\n"
                                                             "file '" +
                                                             root +
                                                             "720p/media_0005 it'\\''s.ts'\n"
                                                             "file '" +
                                                             root +
                                                             "720p/media_0007.TS'\n"
                                                             "file '" +
                                                             root +
                                                             "1080p/media_0010.ts'\n"
                                                             "file '" +
                                                             root +
                                                             "720p/media_0033.ts'\n"
                                                             "file '" +
                                                             root + "2160p/media_0050.ts'\n");
  EXPECT_TRUE(Contains(stdout_, "Received segment media_0007.TS in resolution 720p \n"));
  EXPECT_TRUE(Contains(stdout_, "Running ffmpeg...\nInput path: " + out_.path() + "/" + ev + "/" +
                                    ev + ".txt\nOutput path: " + out_.path() + "/" + ev + "/" + ev +
                                    ".mp4\n"))
      << stdout_;
  EXPECT_FALSE(Contains(stdout_, "passwd"));

  auto snap = registry_.TakeSnapshot().Processing;
  EXPECT_EQ(snap.State, "failed");
  EXPECT_EQ(snap.EventName, ev);
  EXPECT_EQ(snap.SegmentsFound, 6);
  EXPECT_EQ(snap.LastError, st.error().Message());
  std::string log = LogText();
  EXPECT_TRUE(Contains(log, R"("msg":"ffmpeg run failed")")) << log;
  EXPECT_TRUE(
      Contains(log, R"("msg":"processing failed","component":"processing","event":"it's on")"))
      << log;
}

struct ChoiceCase {
  std::string label;
  std::string answer;
  std::string event;  // chosen event; empty when the choice fails
  std::string error;  // start of the error message
};

class EventChoice : public ProcessingTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(EventChoice, IsMadeAtThePromptAmongFoldersInNameOrder) {
  for (const char* ev : {"c", "a", "b"}) ASSERT_TRUE(utils::EnsureDir(share_.Join(ev)));
  Put("zz.txt");  // files are not events
  // Nor are folders whose names no run takes as an event name.
  ASSERT_TRUE(utils::EnsureDir(share_.Join(".hidden")));
  ASSERT_TRUE(utils::EnsureDir(share_.Join("tab\tname")));
  auto service = Service("", GetParam().answer);
  ASSERT_TRUE(service);
  auto st = service->Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with(GetParam().error)) << st.error().Message();
  EXPECT_EQ(service->EventName(), GetParam().event);
  EXPECT_TRUE(stdout_.starts_with("Multiple events found, please select one:\n1. a\n2. b\n3. c\n"))
      << stdout_;
  auto snap = registry_.TakeSnapshot().Processing;
  EXPECT_EQ(snap.State, "failed");
  EXPECT_EQ(snap.EventName, GetParam().event);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EventChoice,
    ::testing::Values(
        // b has no resolution folders: an empty list, and ffmpeg is still tried.
        ChoiceCase{"second", " 2 \n", "b", "failed to run ffmpeg: "},
        ChoiceCase{"zero", "0\n", "", "no event chosen: \"0\" is not a number from 1 to 3"},
        ChoiceCase{"past_end", "4\n", "", "no event chosen: \"4\" is not a number from 1 to 3"},
        ChoiceCase{"not_a_number", "x\n", "", "no event chosen: \"x\" is not a number from 1 to 3"},
        ChoiceCase{"empty", "\n", "", "no event chosen"}),
    [](const auto& info) { return info.param.label; });

// What the joiner keeps, by default: the tallest picture for each segment,
// epochs in order, "unknown" (a media playlist's recording) when alone, and
// no folder of a same-resolution ladder or an I-frame stream.
struct PictureCase {
  std::string name;
  // folder -> the (epoch, sequence number) pairs its recording playlist lists
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> folders;
  std::vector<std::string> want;  // "<folder>/<file>" in the joined order
};

class PictureChoice : public ProcessingTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(PictureChoice, KeepsTheTallestPictureInEpochOrder) {
  const std::string ev = "ev";
  for (const auto& [folder, ids] : GetParam().folders) {
    std::vector<archive::RecordedSegment> recorded;
    for (const auto& [epoch, seq] : ids) {
      const std::string file = archive::SegmentFileName({epoch, seq}, ".ts");
      Put(ev + "/" + folder + "/" + file);
      recorded.push_back({seq, 1, file, false, "", epoch});
    }
    Put(ev + "/" + folder + "/recording.m3u8", archive::RenderRecordingPlaylist(recorded, true));
  }
  auto service = Service(ev);
  ASSERT_TRUE(service);
  (void)service->Start(Context::Background());  // no ffmpeg here: the list is what counts
  std::string want;
  for (const auto& file : GetParam().want) want += "file '" + share_.Join(ev + "/" + file) + "'\n";
  EXPECT_EQ(ReadFile(out_.Join(ev + "/" + ev + ".txt")), want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PictureChoice,
    ::testing::Values(
        PictureCase{
            "TallestWinsAndFillsFromTheNextBest",
            {{"240p", {{0, 0}, {0, 1}, {0, 2}}}, {"480p", {{0, 0}, {0, 2}}}, {"2160p", {{0, 2}}}},
            {"480p/seg_0.ts", "240p/seg_1.ts", "2160p/seg_2.ts"}},
        PictureCase{"EpochsFollowEachOther",
                    {{"720p", {{1, 0}, {1, 1}, {0, 5}, {0, 6}}}},
                    {"720p/seg_5.ts", "720p/seg_6.ts", "720p/seg_e1_0.ts", "720p/seg_e1_1.ts"}},
        PictureCase{"LadderAndIFrameFoldersAreNotJoined",
                    {{"720p", {{0, 0}}}, {"720p-1500k", {{0, 1}}}, {"720p-iframe", {{0, 1}}}},
                    {"720p/seg_0.ts"}},
        PictureCase{"MediaPlaylistRecordingJoins",
                    {{"unknown", {{0, 3}, {0, 4}}}},
                    {"unknown/seg_3.ts", "unknown/seg_4.ts"}},
        // 720p saw a restart that 360p did not: epoch 1 of one is not epoch
        // 0 of the other, so the most complete folder gives everything.
        PictureCase{"EpochsThatDoNotLineUpComeFromOneFolder",
                    {{"720p", {{0, 0}, {1, 0}, {1, 1}}}, {"360p", {{0, 0}, {0, 1}}}},
                    {"720p/seg_0.ts", "720p/seg_e1_0.ts", "720p/seg_e1_1.ts"}}),
    [](const auto& info) { return info.param.name; });

// A gap is a hole: another folder fills it, or it is left out, even where a
// file of its name happens to be on the share.
TEST_F(ProcessingTest, AGapIsFilledFromAnotherFolderOrLeftOut) {
  const std::string ev = "ev";
  for (uint64_t seq : {0, 2, 3}) Put(ev + "/1080p/" + archive::SegmentFileName({0, seq}, ".ts"));
  Put(ev + "/1080p/recording.m3u8",
      archive::RenderRecordingPlaylist({{0, 1, "seg_0.ts"},
                                        {1, 1, "seg_1.ts", false, "", 0, true},
                                        {2, 1, "seg_2.ts", false, "", 0, true},
                                        {3, 1, "seg_3.ts"}},
                                       true));
  Put(ev + "/720p/seg_1.ts");
  Put(ev + "/720p/recording.m3u8", archive::RenderRecordingPlaylist({{1, 1, "seg_1.ts"}}, true));
  auto service = Service(ev);
  ASSERT_TRUE(service);
  (void)service->Start(Context::Background());  // no ffmpeg here: the list is what counts
  std::string want;
  for (const char* file : {"1080p/seg_0.ts", "720p/seg_1.ts", "1080p/seg_3.ts"}) {
    want += "file '" + share_.Join(ev + "/" + file) + "'\n";
  }
  EXPECT_EQ(ReadFile(out_.Join(ev + "/" + ev + ".txt")), want);
}

TEST_F(ProcessingTest, EventlessStartsWithoutPromptOrFailEarly) {
  {
    auto service = Service("");
    auto st = service->Start(Context::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "no events found");
  }
  ASSERT_TRUE(utils::EnsureDir(share_.Join("only/720p")));
  {
    auto service = Service("");
    auto st = service->Start(Context::Background());
    EXPECT_TRUE(st.error().Message().starts_with("failed to run ffmpeg: ")) << st.error().Message();
    EXPECT_EQ(service->EventName(), "only");
    EXPECT_FALSE(Contains(stdout_, "Multiple events found"));
    EXPECT_EQ(ReadFile(out_.Join("only/only.txt")), "");
    EXPECT_EQ(registry_.TakeSnapshot().Processing.SegmentsFound, 0);
  }
  {
    auto service = Service("missing");
    auto st = service->Start(Context::Background());
    const std::string dir = share_.Join("missing");
    EXPECT_EQ(st.error().Message(), "Failed to get resolutions: failed to read source directory " +
                                        dir + ": open " + dir + ": no such file or directory");
    EXPECT_TRUE(Is(st.error(), kNotExist));
    EXPECT_EQ(registry_.TakeSnapshot().Processing.State, "failed");
  }
}

TEST_F(ProcessingTest, UnwritableOutputFailsWithTheListError) {
  Put("ev/720p/media_0001.ts");
  Put("out-file", "in the way");
  cfg_.Paths.ProcessOutput = share_.Join("out-file");
  auto service = Service("ev");
  auto st = service->Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with(
      "Failed to write concat file: failed to create directories for concat path: "))
      << st.error().Message();
}

TEST_F(ProcessingTest, DisabledDoesNothingButSaySo) {
  Put("ev/720p/media_0001.ts");
  cfg_.Processing.Enabled = false;
  auto service = Service("ev");
  EXPECT_TRUE(service->Start(Context::Background()).has_value());
  EXPECT_EQ(registry_.TakeSnapshot().Processing.State, "idle");
  EXPECT_FALSE(utils::PathExists(out_.Join("ev")));
  EXPECT_EQ(stdout_, "");
}

TEST(NewProcessingService, RequiresAConfiguration) {
  EXPECT_EQ(NewProcessingService("ev", nullptr).error().Message(), "configuration is required");
}

class LocateFFmpegTest : public ::testing::Test {
 protected:
  std::function<Result<std::string>()> Dir(const TempDir& d) {
    return [p = d.path()]() -> Result<std::string> { return p; };
  }
  static Result<std::string> Unknown() { return Fail("unknown"); }
  void MakeBin(const TempDir& d) { WriteFile(d.Join("bin/ffmpeg"), "#!/bin/sh\n"); }

  TempDir exe_;
  TempDir cwd_;
};

TEST_F(LocateFFmpegTest, FollowsTheSearchOrder) {
  // An absolute path is taken on trust, found or not.
  EXPECT_EQ(LocateFFmpeg("/nonexistent/ffmpeg", Dir(exe_), Dir(cwd_)).value(),
            "/nonexistent/ffmpeg");
  // Nothing anywhere.
  EXPECT_EQ(LocateFFmpeg("no-such-ffmpeg-here", Dir(exe_), Dir(cwd_)).error().Message(),
            kFFmpegNotFound);
  // The working folder's bin/ when nothing is next to the executable.
  MakeBin(cwd_);
  EXPECT_EQ(LocateFFmpeg("no-such-ffmpeg-here", Dir(exe_), Dir(cwd_)).value(),
            cwd_.Join("bin/ffmpeg"));
  // The executable's bin/ comes first.
  MakeBin(exe_);
  EXPECT_EQ(LocateFFmpeg("", Dir(exe_), Dir(cwd_)).value(), exe_.Join("bin/ffmpeg"));
  // With the executable's folder unknown the working folder stands in for it.
  EXPECT_EQ(LocateFFmpeg("", Unknown, Dir(cwd_)).value(), cwd_.Join("bin/ffmpeg"));
  EXPECT_EQ(LocateFFmpeg("", Unknown, Unknown).error().Message(), "unknown");
  // A name on the search path wins over both.
  WriteFile(cwd_.Join("tool/my-ffmpeg"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(cwd_.Join("tool/my-ffmpeg").c_str(), 0755), 0);
  EXPECT_EQ(LocateFFmpeg(cwd_.Join("tool/my-ffmpeg"), Dir(exe_), Dir(cwd_)).value(),
            cwd_.Join("tool/my-ffmpeg"));
}

}  // namespace
}  // namespace segmill::processing::testing
