// The pure rules of joining fragmented MP4 and alternate audio: where runs of
// one init section end, which rendition's audio goes with the video, and the
// byte-exact concatenation of a run's files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/processing/audio.h"
#include "pkg/processing/runs.h"
#include "tests/support/temp_dir.h"

namespace segmill::processing {
namespace {

using segmill::testing::ReadFile;
using segmill::testing::TempDir;
using segmill::testing::WriteFile;

// One input for SplitRuns with the file count expected in each run, in order, and whether all runs
// share an init section. The label becomes part of the test name, so it may hold only letters,
// digits and underscores and must be unique.
struct RunCase {
  std::string label;
  std::vector<SegmentInfo> chosen;
  std::vector<size_t> run_sizes;
  bool one_init;
};

class Runs : public ::testing::TestWithParam<RunCase> {};

TEST_P(Runs, EndWhereTheInitSectionFolderOrNumberingBreaks) {
  SegmentMap segments;
  // Keyed as in the map SplitRuns takes; two segments with equal keys would collapse into the
  // later one, so each case uses distinct numbers.
  for (const auto& s : GetParam().chosen) segments.insert_or_assign(KeyOf(s), s);
  auto runs = SplitRuns(segments);
  std::vector<size_t> sizes;
  for (const auto& run : runs) sizes.push_back(run.files.size());
  EXPECT_EQ(sizes, GetParam().run_sizes);
  EXPECT_EQ(OneInitSection(runs), GetParam().one_init);
}

SegmentInfo Seg(int64_t seq, std::string folder, std::string init, bool discontinuity = false) {
  return {.Name = "s" + std::to_string(seq) + ".m4s",
          .SeqNo = seq,
          .Resolution = std::move(folder),
          .Init = std::move(init),
          .Discontinuity = discontinuity};
}

// A hole or a discontinuity starts a new run but leaves the init section shared: numbers 1 and 3
// give sizes {1, 1} and still true. An init section is identified by folder as well as name, so
// "i" in 240p and "i" in 360p count as two, and going 240p, 360p, 240p gives three runs and false.
// With no segments there are no runs, and the answer is true.
INSTANTIATE_TEST_SUITE_P(
    Cases, Runs,
    ::testing::Values(
        RunCase{
            "one_run", {Seg(1, "360p", "i"), Seg(2, "360p", "i"), Seg(3, "360p", "i")}, {3}, true},
        RunCase{"hole", {Seg(1, "360p", "i"), Seg(3, "360p", "i")}, {1, 1}, true},
        RunCase{"discontinuity", {Seg(1, "360p", "i"), Seg(2, "360p", "i", true)}, {1, 1}, true},
        RunCase{"new_init", {Seg(1, "360p", "i"), Seg(2, "360p", "j")}, {1, 1}, false},
        RunCase{"other_folder",
                {Seg(1, "240p", "i"), Seg(2, "360p", "i"), Seg(3, "240p", "i")},
                {1, 1, 1},
                false},
        RunCase{"none", {}, {}, true}),
    [](const auto& info) { return info.param.label; });

TEST(AudioFolderFor, TakesTheDefaultRenditionOfTheVariantsGroup) {
  archive::EventIndex index;
  index.variants = {
      {"720p", 1, "", "hi"}, {"360p", 1, "", "lo"}, {"240p", 1, "", ""}, {"180p", 1, "", "inside"}};
  // In group "hi" the default comes second, so simply taking the first entry would fail the 720p
  // check. The default of "inside" has an empty folder, meaning its audio travels in the variant's
  // own segments; the alternate's folder must not be picked in its place.
  index.audio = {{"hi", "fr", "", "", false, false, "audio_hi_fr"},
                 {"hi", "en", "", "", true, true, "audio_hi_en"},
                 {"lo", "en", "", "", false, false, "audio_lo_en"},
                 {"lo", "fr", "", "", false, false, "audio_lo_fr"},
                 {"inside", "main", "", "", true, true, ""},
                 {"inside", "alt", "", "", false, false, "audio_inside_alt"}};
  EXPECT_EQ(AudioFolderFor(index, "720p"), "audio_hi_en");
  EXPECT_EQ(AudioFolderFor(index, "360p"), "audio_lo_en");  // no default: the first
  EXPECT_EQ(AudioFolderFor(index, "240p"), std::nullopt);   // no group
  // The variant carries its default audio itself.
  EXPECT_EQ(AudioFolderFor(index, "180p"), std::nullopt);
  EXPECT_EQ(AudioFolderFor(index, "1080p"), std::nullopt);  // not in the index
  index.audio.clear();
  EXPECT_EQ(AudioFolderFor(index, "720p"), std::nullopt);  // a group without renditions
}

TEST(ConcatenateFiles, WritesEachFileInTurnAndNamesAMissingOne) {
  TempDir dir;
  // Larger than the copy buffer, so a file takes several reads.
  const std::string big(3 << 20, 'b');
  WriteFile(dir.Join("init.mp4"), "INIT");
  WriteFile(dir.Join("a.m4s"), big);
  // An empty input adds nothing and is not an error.
  WriteFile(dir.Join("b.m4s"), "");
  // The output already exists, so the result also shows that old content is replaced and not
  // appended to.
  WriteFile(dir.Join("out.mp4"), "old content that is longer");
  ASSERT_TRUE(ConcatenateFiles({dir.Join("init.mp4"), dir.Join("a.m4s"), dir.Join("b.m4s")},
                               dir.Join("out.mp4")));
  // Exactly 4 + 3145728 bytes, in the order the inputs were given.
  EXPECT_EQ(ReadFile(dir.Join("out.mp4")), "INIT" + big);
  // The first input exists, so the failure comes from the second, and the message has to name that
  // file.
  auto st = ConcatenateFiles({dir.Join("init.mp4"), dir.Join("gone.m4s")}, dir.Join("out.mp4"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("gone.m4s"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace segmill::processing
