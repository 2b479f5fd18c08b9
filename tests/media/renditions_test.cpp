#include "pkg/media/renditions.h"

#include <gtest/gtest.h>

#include "tests/support/quiet_logger.h"

namespace segmill::media {
namespace {

struct LabelCase {
  std::string name;
  std::string group;
  std::string rendition;
  std::string want;
};

class AudioLabelTable : public ::testing::TestWithParam<LabelCase> {};

TEST_P(AudioLabelTable, IsOneSafeFolderName) {
  EXPECT_EQ(AudioLabel(GetParam().group, GetParam().rendition), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AudioLabelTable,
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
  EXPECT_EQ(UniqueLabel("audio_a_EN", taken), "audio_a_EN_2");
  EXPECT_EQ(UniqueLabel("audio_a_en", taken), "audio_a_en_3");
  const std::string longest(kMaxLabel, 'x');
  EXPECT_EQ(UniqueLabel(longest, taken), longest);
  EXPECT_EQ(UniqueLabel(longest, taken), std::string(kMaxLabel - 2, 'x') + "_2");
}

TEST(AudioRenditions, OneFolderPerPlaylistAndRenditionsWithoutOneKept) {
  hls::MasterPlaylist master;
  master.renditions = {
      {"AUDIO",
       "hi",
       "English",
       "en/index.m3u8",
       {{"DEFAULT", "YES"}, {"LANGUAGE", "en"}, {"CHANNELS", "2"}}},
      {"AUDIO", "lo", "English", "/live/en/index.m3u8", {}},  // the same playlist
      {"AUDIO", "lo", "Main", "", {{"AUTOSELECT", "YES"}}},   // carried by the variants
      {"SUBTITLES", "subs", "English", "subs/en.m3u8", {}},
      {"AUDIO", "hi", "Bad", "bad%zz.m3u8", {}},
      {"AUDIO", "hi", "English", "en2/index.m3u8", {}},  // same label, other playlist
      {"AUDIO", "x", "Y", "xy.m3u8", {}},
  };
  auto base = ParseUrl("http://h/live/master.m3u8");
  ASSERT_TRUE(base);
  auto got = AudioRenditions(master, *base, {"720p", "AUDIO_x_Y"}, segmill::testing::QuietLogger());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].index.label, "audio_hi_English");
  EXPECT_EQ(got[0].url.String(), "http://h/live/en/index.m3u8");
  EXPECT_TRUE(got[0].recorded);
  EXPECT_TRUE(got[0].index.is_default);
  EXPECT_EQ(got[0].index.language, "en");
  EXPECT_EQ(got[0].index.channels, "2");
  EXPECT_EQ(got[1].index.label, "audio_hi_English");
  EXPECT_EQ(got[1].index.group, "lo");
  EXPECT_FALSE(got[1].recorded);
  EXPECT_EQ(got[2].index.label, "");
  EXPECT_FALSE(got[2].recorded);
  EXPECT_TRUE(got[2].index.autoselect);
  EXPECT_EQ(got[3].index.label, "audio_hi_English_2");
  EXPECT_TRUE(got[3].recorded);
  EXPECT_EQ(got[4].index.label, "audio_x_Y_2");
}

}  // namespace
}  // namespace segmill::media
