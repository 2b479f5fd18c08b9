#include "pkg/transfer/playlist_publisher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "pkg/archive/recording_playlist.h"
#include "pkg/utils/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/transfer_fixture.h"

namespace segmill::transfer {
namespace {

using namespace std::chrono_literals;
using archive::RecordedSegment;
using segmill::testing::ReadFile;
using segmill::testing::TempDir;
using segmill::testing::WriteFile;
using testing::Eventually;

// Event "ev" recorded in <tmp>/local/ev, published to the share <tmp>/share.
class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest() { ::mkdir(tmp_.Join("share").c_str(), 0755); }

  std::unique_ptr<PlaylistPublisher> Make(Duration interval) {
    return std::make_unique<PlaylistPublisher>(local_, nas_,
                                               testing::FileLogger(tmp_.Join("transfer.log")),
                                               PublisherOptions{.min_interval = interval});
  }
  // The files the share's playlist lists, in order of epoch and number as
  // its readers take them: a file that came late is appended where it came.
  std::vector<std::string> SharedFiles(const std::string& label = "720p") {
    auto contents =
        archive::ParseRecordingPlaylist(ReadFile(share_ + "/" + label + "/recording.m3u8"));
    if (!contents) return {};
    std::ranges::stable_sort(contents->segments, {}, [](const RecordedSegment& s) {
      return std::pair(s.epoch, s.sequence);
    });
    std::vector<std::string> files;
    for (const auto& s : contents->segments) files.push_back(s.file);
    return files;
  }

  TempDir tmp_;
  const std::string local_ = tmp_.Join("local/ev");
  const std::string share_ = tmp_.Join("share/ev");
  std::shared_ptr<nas::NASService> nas_ =
      std::make_shared<nas::NASService>(nas::NASConfig{.Path = tmp_.Join("share")});
  const std::vector<RecordedSegment> recorded_ = {
      {0, 2, "a.ts"}, {1, 2, "b.ts"}, {2, 2, "c.ts"}, {3, 2, "d.ts"}};
};

TEST_F(PublisherTest, ListsOnlyFilesCompleteOnTheShareAndFinishesOnlyWhenAllAre) {
  // a.ts was copied and its local file cleaned away; b.ts is half copied;
  // c.ts is complete; d.ts has not been copied yet.
  WriteFile(local_ + "/720p/b.ts", "bbbb");
  WriteFile(local_ + "/720p/c.ts", "cc");
  WriteFile(local_ + "/720p/d.ts", "d");
  WriteFile(local_ + "/720p/recording.m3u8", archive::RenderRecordingPlaylist(recorded_, true));
  WriteFile(local_ + "/index.m3u8",
            archive::RenderEventIndex({{"720p", 1280000, "1280x720"}, {"360p", 640000, ""}}));
  auto publisher = Make(20ms);

  // Nothing on the share yet: no playlist, and no index naming one.
  publisher->PublishAll();
  EXPECT_FALSE(utils::PathExists(share_ + "/720p/recording.m3u8"));
  EXPECT_FALSE(utils::PathExists(share_ + "/index.m3u8"));

  WriteFile(share_ + "/720p/a.ts", "aa");
  WriteFile(share_ + "/720p/b.ts", "bb");
  WriteFile(share_ + "/720p/c.ts", "cc");
  publisher->PublishAll();
  std::string text = ReadFile(share_ + "/720p/recording.m3u8");
  EXPECT_EQ(SharedFiles(), (std::vector<std::string>{"a.ts", "c.ts"})) << text;
  EXPECT_NE(text.find("#EXT-X-PLAYLIST-TYPE:EVENT\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("#EXT-X-ENDLIST"), std::string::npos) << text;
  // The index lists the one variant whose playlist is there.
  EXPECT_EQ(ReadFile(share_ + "/index.m3u8"),
            archive::RenderEventIndex({{"720p", 1280000, "1280x720"}}));
  EXPECT_FALSE(utils::PathExists(share_ + "/720p/.recording.m3u8.tmp"));

  // The queue reports the rest as they land; the run publishes each change.
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status ran;
  std::thread run([&, ctx = ctx] { ran = publisher->Run(ctx); });
  WriteFile(share_ + "/720p/b.ts", "bbbb");
  publisher->SegmentOnShare(local_ + "/720p/b.ts");
  EXPECT_TRUE(Eventually([&] {
    return SharedFiles() == std::vector<std::string>{"a.ts", "b.ts", "c.ts"};
  }));
  WriteFile(share_ + "/720p/d.ts", "d");
  publisher->SegmentOnShare(local_ + "/720p/d.ts");
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(share_ + "/720p/recording.m3u8") == ReadFile(local_ + "/720p/recording.m3u8");
  })) << ReadFile(share_ + "/720p/recording.m3u8");
  cancel();
  run.join();
  ASSERT_FALSE(ran.has_value());
  EXPECT_TRUE(Is(ran.error(), kCanceled));
}

TEST_F(PublisherTest, ListsAFragmentOnlyOnceItsInitSectionIsOnTheShare) {
  const std::vector<RecordedSegment> fragments = {{0, 2, "a.m4s", false, "init_0.mp4"},
                                                  {1, 2, "b.m4s", false, "init_1.mp4"}};
  for (const auto& name : {"a.m4s", "b.m4s", "init_0.mp4", "init_1.mp4"}) {
    WriteFile(local_ + "/720p/" + name, name);
  }
  WriteFile(local_ + "/720p/recording.m3u8", archive::RenderRecordingPlaylist(fragments, true));
  for (const auto& name : {"a.m4s", "b.m4s", "init_0.mp4"}) {
    WriteFile(share_ + "/720p/" + name, name);
  }
  auto publisher = Make(20ms);
  publisher->PublishAll();
  EXPECT_EQ(SharedFiles(), std::vector<std::string>{"a.m4s"});
  WriteFile(share_ + "/720p/init_1.mp4", "init_1.mp4");
  publisher->SegmentOnShare(local_ + "/720p/init_1.mp4");
  publisher->PublishAll();
  EXPECT_EQ(ReadFile(share_ + "/720p/recording.m3u8"), ReadFile(local_ + "/720p/recording.m3u8"));
}

TEST_F(PublisherTest, PublishesAudioFoldersAndListsThemInTheIndexOnceThere) {
  const std::vector<archive::IndexedVariant> variants = {{"720p", 1280000, "1280x720", "aud"}};
  const std::vector<archive::IndexedRendition> audio = {
      {"aud", "English", "en", "", true, true, "audio_aud_English"}};
  WriteFile(local_ + "/index.m3u8", archive::RenderEventIndex(variants, audio));
  WriteFile(local_ + "/720p/a.ts", "a");
  WriteFile(local_ + "/720p/recording.m3u8",
            archive::RenderRecordingPlaylist({{0, 2, "a.ts"}}, true));
  WriteFile(local_ + "/audio_aud_English/a.aac", "aa");
  WriteFile(local_ + "/audio_aud_English/recording.m3u8",
            archive::RenderRecordingPlaylist({{0, 2, "a.aac"}}, true));
  WriteFile(share_ + "/720p/a.ts", "a");
  auto publisher = Make(20ms);
  publisher->PublishAll();
  // Until the audio is there the variant plays without it.
  EXPECT_EQ(ReadFile(share_ + "/index.m3u8"), archive::RenderEventIndex(variants));
  EXPECT_EQ(ReadFile(share_ + "/index.m3u8").find("AUDIO"), std::string::npos);

  WriteFile(share_ + "/audio_aud_English/a.aac", "aa");
  publisher->SegmentOnShare(local_ + "/audio_aud_English/a.aac");
  publisher->PublishAll();
  EXPECT_EQ(ReadFile(share_ + "/audio_aud_English/recording.m3u8"),
            ReadFile(local_ + "/audio_aud_English/recording.m3u8"));
  EXPECT_EQ(ReadFile(share_ + "/index.m3u8"), ReadFile(local_ + "/index.m3u8"));
}

// Changes within the interval wait for their turn; PublishAll does not.
TEST_F(PublisherTest, RunPublishesAFolderAtMostOncePerInterval) {
  for (const auto& s : recorded_) {
    WriteFile(local_ + "/720p/" + s.file, s.file);
    WriteFile(share_ + "/720p/" + s.file, s.file);
  }
  const std::string playlist = local_ + "/720p/recording.m3u8";
  WriteFile(playlist, archive::RenderRecordingPlaylist({recorded_[0]}, false));
  auto publisher = Make(1h);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { (void)publisher->Run(ctx); });
  publisher->LocalChanged(playlist);
  EXPECT_TRUE(Eventually([&] { return SharedFiles().size() == 1; }));
  WriteFile(playlist, archive::RenderRecordingPlaylist(recorded_, true));
  publisher->LocalChanged(playlist);
  publisher->SegmentOnShare(local_ + "/720p/b.ts");
  cancel();
  run.join();
  EXPECT_EQ(SharedFiles().size(), 1u) << "published again within the interval";
  publisher->PublishAll();
  EXPECT_EQ(ReadFile(share_ + "/720p/recording.m3u8"), ReadFile(playlist));
}

}  // namespace
}  // namespace segmill::transfer
