/*
 * Turns groups, renditions, resolutions and bandwidths into folder labels, and segment identities
 * into file names and back, and compares the results with written-out strings. Tables drive the
 * label and file name rules, and single tests cover the smaller helpers. Making unique labels
 * shares a set of taken names with the caller: a call looks there for a free name and adds the one
 * it hands out, so the order of calls decides who gets a suffix.
 */
#include "pkg/archive/layout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace segmill::archive {
namespace {

struct LabelCase {
  std::string name;
  std::string group;
  std::string rendition;
  std::string want;
};

class RenditionLabelTable : public ::testing::TestWithParam<LabelCase> {};

TEST_P(RenditionLabelTable, IsOneSafeFolderName) {
  EXPECT_EQ(RenditionLabel("audio", GetParam().group, GetParam().rendition), GetParam().want);
}

// The limit counts bytes: "audio_" takes 6, so 58 of the 100 g's fill 64 and the rendition is cut
// away. Each byte that is not kept becomes one underscore, so a two-byte letter gives two. Its
// literal is split because a hex escape runs on through hex digits and would take in the "a" of
// "ais".
INSTANTIATE_TEST_SUITE_P(
    Table, RenditionLabelTable,
    ::testing::Values(LabelCase{"Plain", "aud", "English", "audio_aud_English"},
                      LabelCase{"KeepsDotsAndDashes", "aac-hi", "en.2", "audio_aac-hi_en.2"},
                      LabelCase{"PathAndControlBytes", "../x", "a/b\n", "audio_.._x_a_b_"},
                      LabelCase{"NonAsciiBytes", "g",
                                "Fran\xC3\xA7"
                                "ais",
                                "audio_g_Fran__ais"},
                      LabelCase{"Empty", "", "", "audio__"},
                      LabelCase{"CutTo64Bytes", std::string(100, 'g'), "n",
                                "audio_" + std::string(58, 'g')}),
    [](const auto& info) { return info.param.name; });

TEST(UniqueLabel, AddsASuffixWithinTheLimitIgnoringLetterCase) {
  std::set<std::string> taken = {"720p"};
  EXPECT_EQ(UniqueLabel("audio_a_en", taken), "audio_a_en");
  // Only the comparison ignores case; the label keeps the letters it was given.
  EXPECT_EQ(UniqueLabel("audio_a_EN", taken), "audio_a_EN_2");
  EXPECT_EQ(UniqueLabel("audio_a_en", taken), "audio_a_en_3");
  const std::string longest(kMaxLabel, 'x');
  EXPECT_EQ(UniqueLabel(longest, taken), longest);
  // The two bytes of "_2" replace the last two of the label, so the result is still kMaxLabel
  // long.
  EXPECT_EQ(UniqueLabel(longest, taken), std::string(kMaxLabel - 2, 'x') + "_2");
}

struct LadderCase {
  std::string name;
  std::vector<VariantTraits> variants;
  std::vector<std::string> want;
};

class AssignLabelsTable : public ::testing::TestWithParam<LadderCase> {};

TEST_P(AssignLabelsTable, EveryVariantGetsAFolderOfItsOwn) {
  std::set<std::string> taken;
  EXPECT_EQ(AssignLabels(GetParam().variants, taken), GetParam().want);
  // One entry for each variant means that no label was handed out twice and that all were recorded
  // for later callers.
  EXPECT_EQ(taken.size(), GetParam().want.size());
}

// A label already in use gains the bandwidth in thousands, 1'500'000 giving "-1500k", and then a
// number if that is used too. A resolution needs a small x: "1920X1080" falls back to its
// bandwidth of 800'000 and gives 360p, and "1x../../etc" gives 240p with none of its text in the
// folder name.
INSTANTIATE_TEST_SUITE_P(
    Table, AssignLabelsTable,
    ::testing::Values(
        LadderCase{"DistinctHeightsKeepTheirLabels",
                   {{"1920x1080", 5'000'000}, {"1280x720", 3'000'000}},
                   {"1080p", "720p"}},
        // The highest bandwidth keeps the plain label, wherever it is listed.
        LadderCase{"SameResolutionLadder",
                   {{"1280x720", 1'500'000}, {"1280x720", 3'000'000}},
                   {"720p-1500k", "720p"}},
        LadderCase{"SameBandwidthTwiceGetsANumber",
                   {{"1280x720", 3'000'000}, {"1280x720", 1'500'000}, {"1280x720", 1'500'000}},
                   {"720p", "720p-1500k", "720p-1500k-2"}},
        LadderCase{"IFrameStreamBesideItsVariant",
                   {{"1280x720", 3'000'000}, {"1280x720", 200'000, true}},
                   {"720p", "720p-iframe"}},
        LadderCase{"NoResolutionFallsBackToBandwidth",
                   {{"", 5'000'000}, {"1920X1080", 800'000}, {"1x../../etc", 100}},
                   {"1080p", "360p", "240p"}}),
    [](const auto& info) { return info.param.name; });

TEST(AssignLabels, AvoidsFoldersAlreadyTakenIgnoringCase) {
  std::set<std::string> taken = {"720p"};
  EXPECT_EQ(AssignLabels({{"1280x720", 3'000'000}}, taken), std::vector<std::string>{"720p-2"});
}

struct NameCase {
  std::string name;
  SegmentId id;
  std::string ext;
  std::string file;
};

class SegmentNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(SegmentNameTable, NameAndIdentityRoundTrip) {
  const NameCase& c = GetParam();
  EXPECT_EQ(SegmentFileName(c.id, c.ext), c.file);
  EXPECT_EQ(ParseSegmentFileName(c.file), c.id);
}

// Epoch 0 leaves no mark in the name, so {0, 42} is seg_42, while epoch 3 puts "e3_" before the
// number.
INSTANTIATE_TEST_SUITE_P(
    Table, SegmentNameTable,
    ::testing::Values(NameCase{"FirstEpoch", {0, 42}, ".ts", "seg_42.ts"},
                      NameCase{"LaterEpoch", {3, 7}, ".m4s", "seg_e3_7.m4s"},
                      NameCase{
                          "LargestNumber", {0, UINT64_MAX}, ".ts", "seg_18446744073709551615.ts"},
                      NameCase{"Subtitles", {1, 0}, ".vtt", "seg_e1_0.vtt"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseSegmentFileName, ReadsEarlierRecordingsAndRefusesTheRest) {
  // Names written before names came from the identity: the last digits.
  EXPECT_EQ(ParseSegmentFileName("index12345.ts"), (SegmentId{0, 12345}));
  EXPECT_EQ(ParseSegmentFileName("media_0042.ts"), (SegmentId{0, 42}));
  // An unreadable epoch is not an error: the name is read like a foreign one, by its last digits,
  // with epoch 0.
  EXPECT_EQ(ParseSegmentFileName("seg_eX_5.ts"), (SegmentId{0, 5}));
  // The name holds digits but numbers nothing, so an init section must not pass for a segment.
  EXPECT_EQ(ParseSegmentFileName("init_0123456789abcdef.mp4"), std::nullopt);
  EXPECT_EQ(ParseSegmentFileName("nodigits.ts"), std::nullopt);
  // Past 64 bits: no number, and no crash reading one.
  EXPECT_EQ(ParseSegmentFileName("clip99999999999999999999.ts"), std::nullopt);
  EXPECT_EQ(ParseSegmentFileName("seg_99999999999999999999.ts"), std::nullopt);
}

TEST(MediaExtension, KeepsKnownMediaExtensionsOnly) {
  EXPECT_EQ(MediaExtension("http://h/a/seg10.ts?token=1"), ".ts");
  EXPECT_EQ(MediaExtension("http://h/a/part.M4S"), ".M4S");
  EXPECT_EQ(MediaExtension("http://h/a/sub.vtt#t=1"), ".vtt");
  EXPECT_EQ(MediaExtension("http://h/a/chunk.php?id=5"), ".ts");
  EXPECT_EQ(MediaExtension("http://h/a/"), ".ts");
}

TEST(Labels, JoinedFoldersAndHeights) {
  EXPECT_TRUE(IsJoinedLabel("720p"));
  EXPECT_TRUE(IsJoinedLabel("unknown"));
  EXPECT_FALSE(IsJoinedLabel("720p-1500k"));
  EXPECT_FALSE(IsJoinedLabel("720p-iframe"));
  EXPECT_FALSE(IsJoinedLabel("audio_a_en"));
  EXPECT_EQ(LabelHeight("2160p"), 2160u);
  EXPECT_EQ(LabelHeight("unknown"), 0u);
  EXPECT_EQ(SharePath("ev", "720p", "seg_1.ts"), "ev/720p/seg_1.ts");
  // An empty label means the event folder itself, and no empty path element is left behind.
  EXPECT_EQ(SharePath("ev", "", "index.m3u8"), "ev/index.m3u8");
}

}  // namespace
}  // namespace segmill::archive
