#include "pkg/transfer/playlist_publisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
  // Makes just the root of the share; the event folder below it is left for later writes.
  PublisherTest() { ::mkdir(tmp_.Join("share").c_str(), 0755); }

  std::unique_ptr<PlaylistPublisher> Make(Duration interval,
                                          Duration report_life = std::chrono::seconds(60)) {
    return std::make_unique<PlaylistPublisher>(
        local_, nas_, testing::FileLogger(tmp_.Join("transfer.log")),
        PublisherOptions{.min_interval = interval, .report_life = report_life});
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

  // The paths and the share service below are built from this member, so it must stay first.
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
  // 360p has an index entry but no folder, so it must stay out of the shared index.
  WriteFile(local_ + "/index.m3u8",
            archive::RenderEventIndex({{"720p", 1280000, "1280x720"}, {"360p", 640000, ""}}));
  auto publisher = Make(20ms);

  // Nothing on the share yet: no playlist, and no index naming one.
  publisher->PublishAll();
  EXPECT_FALSE(utils::PathExists(share_ + "/720p/recording.m3u8"));
  EXPECT_FALSE(utils::PathExists(share_ + "/index.m3u8"));

  WriteFile(share_ + "/720p/a.ts", "aa");
  // Two bytes against four in the local file: this is the half-finished copy that must not be
  // listed.
  WriteFile(share_ + "/720p/b.ts", "bb");
  WriteFile(share_ + "/720p/c.ts", "cc");
  publisher->PublishAll();
  std::string text = ReadFile(share_ + "/720p/recording.m3u8");
  EXPECT_EQ(SharedFiles(), (std::vector<std::string>{"a.ts", "c.ts"})) << text;
  EXPECT_NE(text.find("#EXT-X-PLAYLIST-TYPE:EVENT\n"), std::string::npos) << text;
  // Players stop reloading a playlist once it carries the end tag, so it must be absent while b.ts
  // and d.ts are outstanding.
  EXPECT_EQ(text.find("#EXT-X-ENDLIST"), std::string::npos) << text;
  // The index lists the one variant whose playlist is there.
  EXPECT_EQ(ReadFile(share_ + "/index.m3u8"),
            archive::RenderEventIndex({{"720p", 1280000, "1280x720"}}));
  EXPECT_FALSE(utils::PathExists(share_ + "/720p/.recording.m3u8.tmp"));

  // The queue reports the rest as they land; the run publishes each change.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Written by the thread and read after the join, so it needs no lock.
  Status ran;
  std::thread run([&, ctx = ctx] { ran = publisher->Run(ctx); });
  WriteFile(share_ + "/720p/b.ts", "bbbb");
  // The publisher is told the local path of the segment, not its path on the share.
  publisher->SegmentOnShare(local_ + "/720p/b.ts");
  EXPECT_TRUE(Eventually([&] {
    // b.ts takes its recorded place between a.ts and c.ts, although it arrived last.
    return SharedFiles() == std::vector<std::string>{"a.ts", "b.ts", "c.ts"};
  }));
  WriteFile(share_ + "/720p/d.ts", "d");
  publisher->SegmentOnShare(local_ + "/720p/d.ts");
  EXPECT_TRUE(Eventually([&] {
    // With all four files present the shared playlist must match the local one byte for byte.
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
  // init_1.mp4 is held back. b.m4s is complete on the share, but a player cannot decode it without
  // its init section, so only a.m4s may be listed.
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

// An I-frame stream's playlist stays one on the share: without the tag a
// player would take each key frame for a whole segment.
TEST_F(PublisherTest, AnIFramePlaylistStaysOneOnTheShare) {
  const std::vector<RecordedSegment> frames = {{0, 2, "a.ts"}, {1, 2, "b.ts"}};
  const std::string local_text = archive::RenderRecordingPlaylist(frames, true, /*iframes=*/true);
  WriteFile(local_ + "/720p-iframe/recording.m3u8", local_text);
  WriteFile(share_ + "/720p-iframe/a.ts", "a");
  auto publisher = Make(20ms);
  publisher->PublishAll();
  auto open = archive::ParseRecordingPlaylist(ReadFile(share_ + "/720p-iframe/recording.m3u8"));
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->iframes);
  EXPECT_EQ(open->segments.size(), 1u);
  WriteFile(share_ + "/720p-iframe/b.ts", "b");
  publisher->SegmentOnShare(local_ + "/720p-iframe/b.ts");
  publisher->PublishAll();
  EXPECT_EQ(ReadFile(share_ + "/720p-iframe/recording.m3u8"), local_text);
}

TEST_F(PublisherTest, PublishesAudioFoldersAndListsThemInTheIndexOnceThere) {
  const std::vector<archive::IndexedVariant> variants = {{"720p", 1280000, "1280x720", "aud"}};
  // The group name "aud" ties this rendition to the variant above, and the last field names the
  // folder that holds its files.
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
  // An hour is far longer than the test runs, so a second publication by Run cannot come from the
  // interval elapsing.
  auto publisher = Make(1h);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { (void)publisher->Run(ctx); });
  publisher->LocalChanged(playlist);
  // The first change is published without waiting. Reaching this point also makes sure the
  // interval has begun before the next changes.
  EXPECT_TRUE(Eventually([&] { return SharedFiles().size() == 1; }));
  WriteFile(playlist, archive::RenderRecordingPlaylist(recorded_, true));
  publisher->LocalChanged(playlist);
  publisher->SegmentOnShare(local_ + "/720p/b.ts");
  cancel();
  run.join();
  // Cancelling Run does not flush waiting changes, so the share still shows the one segment from
  // the first publication.
  EXPECT_EQ(SharedFiles().size(), 1u) << "published again within the interval";
  publisher->PublishAll();
  EXPECT_EQ(ReadFile(share_ + "/720p/recording.m3u8"), ReadFile(playlist));
}

// A variant's playlist as the recorder keeps it: whole lines appended to the
// file, which is replaced only for a new header or the close.
class GrowingPlaylist {
 public:
  explicit GrowingPlaylist(std::string path) : path_(std::move(path)) {}
  void Append(const RecordedSegment& s) {
    added_.push_back(s);
    if (!header_.Covers(archive::RefOf(s)) || added_.size() == 1) {
      Replace(false);
      return;
    }
    std::string text;
    lines_.Append(text, archive::RefOf(s));
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  void Close() { Replace(true); }
  const std::vector<RecordedSegment>& added() const { return added_; }

 private:
  void Replace(bool closed) {
    header_ = {.closed = closed};
    for (const auto& s : added_) header_.Cover(archive::RefOf(s));
    header_.media_sequence = added_.front().sequence;
    std::string text = header_.Lines();
    lines_ = {};
    for (const auto& s : added_) lines_.Append(text, archive::RefOf(s));
    if (closed) text += archive::PlaylistHeader::kEndLines;
    const std::string temp = path_ + ".tmp";
    WriteFile(temp, text);
    ASSERT_EQ(std::rename(temp.c_str(), path_.c_str()), 0);
  }

  const std::string path_;
  archive::PlaylistHeader header_;
  archive::PlaylistLines lines_;
  std::vector<RecordedSegment> added_;
};

// Six segments recorded; their files reach the share as a dispatcher that
// copies the newest first moves them, and one never does.
class AppendingPublisherTest : public PublisherTest {
 protected:
  AppendingPublisherTest() {
    for (uint64_t i = 0; i < 6; ++i) {
      const RecordedSegment s{i, 2, "seg_" + std::to_string(i) + ".ts"};
      WriteFile(local_ + "/720p/" + s.file, s.file);
      local_playlist_.Append(s);
    }
  }
  ~AppendingPublisherTest() override {
    run_ctx_.cancel();
    if (run_.joinable()) run_.join();
  }
  void Start(std::unique_ptr<PlaylistPublisher> publisher) {
    publisher_ = std::move(publisher);
    run_ = std::thread([this, ctx = run_ctx_.ctx] { (void)publisher_->Run(ctx); });
    publisher_->LocalChanged(local_ + "/720p/recording.m3u8");
  }
  void Arrive(uint64_t i) {
    const std::string name = "seg_" + std::to_string(i) + ".ts";
    WriteFile(share_ + "/720p/" + name, name);
    publisher_->SegmentOnShare(local_ + "/720p/" + name);
  }
  std::vector<std::string> Named(std::initializer_list<int> numbers) {
    std::vector<std::string> names;
    for (int i : numbers) names.push_back("seg_" + std::to_string(i) + ".ts");
    return names;
  }
  ino_t ShareInode() {
    struct stat st {};
    return ::stat((share_ + "/720p/recording.m3u8").c_str(), &st) == 0 ? st.st_ino : 0;
  }

  GrowingPlaylist local_playlist_{local_ + "/720p/recording.m3u8"};
  std::unique_ptr<PlaylistPublisher> publisher_;
  CancelableContext run_ctx_ = WithCancel(Context::Background());
  std::thread run_;
};

TEST_F(AppendingPublisherTest, AppendsFilesAsTheyArriveNewestFirstAndFinishesInOrder) {
  Start(Make(1ms));
  Arrive(5);
  ASSERT_TRUE(Eventually([&] { return SharedFiles() == Named({5}); })) << SharedFiles().size();
  const ino_t inode = ShareInode();
  Arrive(4);
  Arrive(3);
  ASSERT_TRUE(Eventually([&] { return SharedFiles() == Named({3, 4, 5}); }));
  // Grown in place: the first text is still the start of the file.
  const std::string grown = ReadFile(share_ + "/720p/recording.m3u8");
  EXPECT_EQ(ShareInode(), inode);
  // The recorder goes on; the local playlist grows, its new lines alone read.
  local_playlist_.Append({6, 2, "seg_6.ts"});
  WriteFile(local_ + "/720p/seg_6.ts", "seg_6.ts");
  publisher_->LocalChanged(local_ + "/720p/recording.m3u8");
  Arrive(6);
  Arrive(2);
  Arrive(0);
  ASSERT_TRUE(Eventually([&] { return SharedFiles() == Named({0, 2, 3, 4, 5, 6}); }));
  EXPECT_EQ(ShareInode(), inode);
  EXPECT_TRUE(ReadFile(share_ + "/720p/recording.m3u8").starts_with(grown));
  EXPECT_TRUE(Eventually([&] { return publisher_->Pending("720p").entries == 1; }));

  // The variant ends with seg_1 still local: the share's copy, put in order,
  // lists the rest and stays open.
  local_playlist_.Close();
  publisher_->LocalChanged(local_ + "/720p/recording.m3u8");
  run_ctx_.cancel();
  run_.join();
  publisher_->PublishAll();
  std::vector<RecordedSegment> there = local_playlist_.added();
  std::erase_if(there, [](const RecordedSegment& s) { return s.sequence == 1; });
  EXPECT_EQ(ReadFile(share_ + "/720p/recording.m3u8"),
            archive::RenderRecordingPlaylist(there, false));
  EXPECT_EQ(publisher_->Pending("720p").entries, 1u);

  Arrive(1);
  publisher_->PublishAll();
  EXPECT_EQ(ReadFile(share_ + "/720p/recording.m3u8"), ReadFile(local_ + "/720p/recording.m3u8"));
  // A report can come after a look on the share found the file; such a
  // report waits out its life (see ForgetsReports...), so only entries count.
  EXPECT_EQ(publisher_->Pending("720p").entries, 0u);
}

// What the share's header does not cover is written under a new header, whole,
// and so is the share's copy of a playlist the recorder replaced.
TEST_F(AppendingPublisherTest, WritesTheShareCopyWholeForANewHeaderOrANewLocalFile) {
  Start(Make(1ms));
  Arrive(0);
  ASSERT_TRUE(Eventually([&] { return SharedFiles() == Named({0}); }));

  local_playlist_.Append({6, 7.5, "seg_6.ts"});  // a longer segment: a new local file
  WriteFile(local_ + "/720p/seg_6.ts", "seg_6.ts");
  publisher_->LocalChanged(local_ + "/720p/recording.m3u8");
  Arrive(6);
  ASSERT_TRUE(Eventually([&] { return SharedFiles() == Named({0, 6}); }));
  const std::string text = ReadFile(share_ + "/720p/recording.m3u8");
  // An append cannot change the header.
  EXPECT_NE(text.find("#EXT-X-TARGETDURATION:8\n"), std::string::npos) << text;
  // The whole text is the share's part of the local playlist, in order.
  EXPECT_EQ(text, archive::RenderRecordingPlaylist(
                      {local_playlist_.added()[0], local_playlist_.added()[6]}, false));
}

// A report of a file the playlist never lists is not kept for ever.
TEST_F(AppendingPublisherTest, ForgetsReportsOfFilesThePlaylistNeverLists) {
  Start(Make(1ms, 0ms));
  WriteFile(local_ + "/720p/stray.vtt", "x");
  publisher_->SegmentOnShare(local_ + "/720p/stray.vtt");
  Arrive(0);
  ASSERT_TRUE(Eventually([&] { return SharedFiles() == Named({0}); }));
  EXPECT_TRUE(Eventually([&] {
    return publisher_->Pending("720p").reports == 0 && publisher_->Pending("720p").entries == 5;
  }));
}

}  // namespace
}  // namespace segmill::transfer
