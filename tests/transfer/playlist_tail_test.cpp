/*
 * Tests a playlist reader that is called again and again on one path and hands back only the
 * entries gained since the last call. The fixture plays the recorder, either appending to the file
 * or renaming a new one over it. One reader lives through each test, so every expectation depends
 * on the calls before it.
 */
#include "pkg/transfer/playlist_tail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace segmill::transfer {
namespace {

using segmill::testing::TempDir;

class PlaylistTailTest : public ::testing::Test {
 protected:
  void Append(const std::string& text) {
    // O_APPEND grows the existing file and keeps its inode, which sets this apart from Replace.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  // As the recorder replaces its playlist: a new file renamed into place.
  void Replace(const std::string& text) {
    // The temporary file sits in the same folder because rename cannot cross file systems.
    const std::string temp = tmp_.Join(".recording.m3u8.tmp");
    segmill::testing::WriteFile(temp, text);
    ASSERT_EQ(std::rename(temp.c_str(), path_.c_str()), 0);
  }
  std::vector<std::string> Files(const PlaylistTail::Read& read) {
    std::vector<std::string> files;
    for (const auto& s : read.entries) files.push_back(s.file);
    return files;
  }

  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it.
  const std::string path_ = tmp_.Join("recording.m3u8");
  PlaylistTail tail_;
};

TEST_F(PlaylistTailTest, ReadsOnlyWhatTheFileGainedAndKeepsAHalfWrittenLine) {
  const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n";
  Replace(head);
  auto first = tail_.Next(path_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->from_start);
  EXPECT_EQ(Files(*first), std::vector<std::string>{"a.ts"});
  EXPECT_EQ(first->bytes, head.size());

  Append("#EXTINF:2,\nb.ts\n#EXTINF:2,\nc.t");
  auto second = tail_.Next(path_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->from_start);
  EXPECT_EQ(Files(*second), std::vector<std::string>{"b.ts"});
  // 11 + 5 + 11 + 3 bytes: the unfinished "c.t" counts as read although its entry is held back.
  EXPECT_EQ(second->bytes, 30u);

  auto idle = tail_.Next(path_);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->bytes, 0u);
  EXPECT_TRUE(idle->entries.empty());

  // Completes "c.t" to "c.ts"; its #EXTINF line came with the earlier read and must still apply.
  Append("s\n#EXT-X-ENDLIST\n");
  auto third = tail_.Next(path_);
  ASSERT_TRUE(third);
  EXPECT_EQ(Files(*third), std::vector<std::string>{"c.ts"});
  EXPECT_TRUE(third->closed);
}

// Another file in its place, or one cut shorter or rewritten where it was
// read, is read again from the top.
TEST_F(PlaylistTailTest, StartsAgainOnAnotherFileOrOneRewrittenInPlace) {
  Replace("#EXTM3U\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n");
  ASSERT_TRUE(tail_.Next(path_));

  // The first 40 bytes equal the old file's, so content alone would look like an append.
  Replace("#EXTM3U\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n#EXTINF:2,\nc.ts\n");
  auto replaced = tail_.Next(path_);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->from_start);
  EXPECT_EQ(Files(*replaced), (std::vector<std::string>{"a.ts", "b.ts", "c.ts"}));

  // The same inode, shorter.
  segmill::testing::WriteFile(path_, "#EXTM3U\n#EXTINF:2,\nz.ts\n");
  // 24 bytes now, against 56 already read.
  auto shrunk = tail_.Next(path_);
  ASSERT_TRUE(shrunk);
  EXPECT_TRUE(shrunk->from_start);
  EXPECT_EQ(Files(*shrunk), std::vector<std::string>{"z.ts"});

  // The same inode, longer, with other bytes where the last read ended.
  segmill::testing::WriteFile(path_, "#EXTM3U\n#EXTINF:2,\ny.ts\n#EXTINF:2,\nx.ts\n");
  // Growth from 24 to 40 bytes looks like an append by size; only the changed bytes before offset
  // 24 tell.
  auto rewritten = tail_.Next(path_);
  ASSERT_TRUE(rewritten);
  EXPECT_TRUE(rewritten->from_start);
  EXPECT_EQ(Files(*rewritten), (std::vector<std::string>{"y.ts", "x.ts"}));
}

TEST_F(PlaylistTailTest, ReportsAMissingFileOrOneThatIsNoPlaylist) {
  auto missing = tail_.Next(path_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kNotExist));

  Replace("not a playlist\n");
  EXPECT_FALSE(tail_.Next(path_));
  Replace("#EXTM3U\n#EXTINF:2,\na.ts\n");
  // The same reader must recover after both failures.
  auto read = tail_.Next(path_);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->from_start);
  EXPECT_EQ(Files(*read), std::vector<std::string>{"a.ts"});
}

}  // namespace
}  // namespace segmill::transfer
