/*
 * Checks how the audio and subtitle renditions of a master playlist become the list of what is to
 * be recorded. Each test fills a master playlist by hand and passes it on with a base URL and the
 * labels already taken. The result keeps the playlist's order, so the tests read labels, resolved
 * URLs, recorded flags and attributes by position.
 */
#include "pkg/media/renditions.h"

#include <gtest/gtest.h>

#include "tests/support/quiet_logger.h"

namespace segmill::media {
namespace {

TEST(AudioRenditions, OneFolderPerPlaylistAndRenditionsWithoutOneKept) {
  hls::MasterPlaylist master;
  // Seven entries give five results: the subtitles are not audio, and "bad%zz.m3u8" does not parse
  // as a URL, so both drop out.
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
  // The taken label "AUDIO_x_Y" differs from "audio_x_Y" only in case, yet the last rendition has
  // to move on to "audio_x_Y_2".
  auto got = AudioRenditions(master, *base, {"720p", "AUDIO_x_Y"}, segmill::testing::QuietLogger());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].index.label, "audio_hi_English");
  EXPECT_EQ(got[0].url.String(), "http://h/live/en/index.m3u8");
  EXPECT_TRUE(got[0].recorded);
  EXPECT_TRUE(got[0].index.is_default);
  EXPECT_EQ(got[0].index.language, "en");
  EXPECT_EQ(got[0].index.channels, "2");
  // "/live/en/index.m3u8" resolves to the URL of the first entry, so this one points to the same
  // folder and is not recorded twice.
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

// Subtitles by the same rules, into "subs_<group>_<name>" folders; one
// without a URI has nothing to record and is left out.
TEST(SubtitleRenditions, OnlyThoseWithAPlaylistEachInAFolderOfItsOwn) {
  hls::MasterPlaylist master;
  master.renditions = {
      {"AUDIO", "aud", "English", "en/index.m3u8", {}},
      {"SUBTITLES", "subs", "English", "subs/en.m3u8", {{"DEFAULT", "YES"}, {"LANGUAGE", "en"}}},
      {"SUBTITLES", "subs", "Inline", "", {}},
      {"SUBTITLES", "subs", "English", "subs/en-cc.m3u8", {{"LANGUAGE", "en"}}},
      {"CLOSED-CAPTIONS", "cc", "CC1", "", {{"INSTREAM-ID", "CC1"}}},
  };
  auto base = ParseUrl("http://h/live/master.m3u8");
  ASSERT_TRUE(base);
  // "subs_subs_English" is taken, so the two playlists of that name get _2 and _3.
  auto got = SubtitleRenditions(master, *base, {"720p", "subs_subs_English"},
                                segmill::testing::QuietLogger());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].index.label, "subs_subs_English_2");
  EXPECT_EQ(got[0].url.String(), "http://h/live/subs/en.m3u8");
  EXPECT_EQ(got[0].index.type, archive::kSubtitlesType);
  EXPECT_TRUE(got[0].index.is_default);
  EXPECT_EQ(got[0].index.language, "en");
  EXPECT_TRUE(got[0].recorded);
  EXPECT_EQ(got[1].index.label, "subs_subs_English_3");
  EXPECT_FALSE(got[1].index.is_default);
}

}  // namespace
}  // namespace segmill::media
