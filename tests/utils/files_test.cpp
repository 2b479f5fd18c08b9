/*
 * Checks that ReplaceFile swaps a file's text through a temporary sibling, so a failed write
 * leaves the old text readable, and that reading a missing file reports kNotExist.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"
#include "tests/support/temp_dir.h"

namespace segmill::utils {
namespace {

using segmill::testing::TempDir;

TEST(ReplaceFile, WritesNewTextWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.Join("state.json");
  ASSERT_TRUE(ReplaceFile(path, "first"));
  ASSERT_TRUE(ReplaceFile(path, "second, longer"));
  EXPECT_EQ(utils::ReadFile(path).value(), "second, longer");
  EXPECT_FALSE(PathExists(TemporaryNameFor(path)));
  // The temporary name is the file's own name with a dot before it and .tmp after, so state.json
  // becomes .state.json.tmp.
  EXPECT_EQ(BaseName(TemporaryNameFor(path)), ".state.json.tmp");
}

TEST(ReplaceFile, AFailedWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.Join("state.json");
  ASSERT_TRUE(ReplaceFile(path, "kept"));
  // A folder where the temporary file must go makes the write fail before the
  // rename; the old text stays.
  ASSERT_EQ(::mkdir(TemporaryNameFor(path).c_str(), 0755), 0);
  auto st = ReplaceFile(path, "lost");
  ASSERT_FALSE(st);
  EXPECT_EQ(utils::ReadFile(path).value(), "kept");
}

TEST(ReadFile, MissingFileIsNotExist) {
  TempDir dir;
  auto got = utils::ReadFile(dir.Join("none"));
  // ASSERT ends the test if the read succeeds, because the next line needs an error to look at.
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kNotExist));
}

}  // namespace
}  // namespace segmill::utils
