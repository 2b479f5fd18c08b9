/*
 * Tests path handling in two groups. Joining, cleaning, event names and StaysInside are checked on
 * strings alone, while EnsureDir, PathExists and ValidateWritablePath act on real files below a
 * TempDir. One test also changes the working folder, which the whole process shares, and has to
 * put it back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "pkg/utils/paths.h"
#include "tests/support/temp_dir.h"

namespace segmill::utils {
namespace {

using segmill::testing::TempDir;

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold just letters, digits or underscores, as GoogleTest demands.
struct JoinCase {
  std::string name;
  std::string base;
  std::vector<std::string> elems;
  std::string want;
};

class Join : public ::testing::TestWithParam<JoinCase> {};

TEST_P(Join, CleansLexically) {
  EXPECT_EQ(SafeJoin(GetParam().base, GetParam().elems), GetParam().want);
}

// Joining can leave a relative base: "a" with "../.." cancels a and keeps one "..". At the root
// there is nothing above, so the extra ".." is dropped. An absolute element goes below the base
// instead of replacing it, and an empty base without elements stays empty, unlike CleanPath(""),
// which gives ".".
INSTANTIATE_TEST_SUITE_P(
    Table, Join,
    ::testing::Values(JoinCase{"Elements", "/base", {"a", "b"}, "/base/a/b"},
                      JoinCase{"Parent", "/base/x", {".."}, "/base"},
                      JoinCase{"EmptyElements", "/base", {"", "a", ""}, "/base/a"},
                      JoinCase{"BaseCleaned", "/b//c/./", {}, "/b/c"},
                      JoinCase{"Nothing", "", {}, ""}, JoinCase{"Dot", ".", {}, "."},
                      JoinCase{"ClimbsOut", "a", {"../.."}, ".."},
                      JoinCase{"AboveRoot", "/", {"../x"}, "/x"},
                      JoinCase{"AbsoluteElement", "/w", {"/etc"}, "/w/etc"}),
    [](const auto& info) { return info.param.name; });

TEST(PathsTest, CleanPathEdges) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/.."), ".");
  EXPECT_EQ(CleanPath("//a//b/"), "/a/b");
  // The a cancels against the ".." after it; the other two have no named folder to cancel and stay
  // in front.
  EXPECT_EQ(CleanPath("../a/../../b"), "../../b");
}

TEST(PathsTest, EventNameIsOnePlainFolderName) {
  // Dots are refused just at the start, so "x.." passes, and bytes above 0x7f do not count as
  // control characters.
  for (const char* ok : {"final", "Cup Final 2025", "a.b", "x..", "caf\xc3\xa9", "-dash"}) {
    EXPECT_TRUE(CheckEventName(ok).has_value()) << ok;
  }
  // The limit is inclusive and counted in bytes: this length passes, and one byte more is refused
  // in the table below.
  EXPECT_TRUE(CheckEventName(std::string(kMaxEventNameBytes, 'e')).has_value());
  const std::pair<std::string, std::string> refused[] = {
      {"", "an event name is required"},
      {".", "it starts with \".\""},
      {"..", "it starts with \".\""},
      {".hidden", "it starts with \".\""},
      {"a/b", "it holds a \"/\""},
      {"/abs", "it holds a \"/\""},
      {"x/", "it holds a \"/\""},
      {"tab\there", "it holds a control character"},
      {"line\nbreak", "it holds a control character"},
      {"del\x7f", "it holds a control character"},
      {std::string(kMaxEventNameBytes + 1, 'e'), "it is longer than 200 bytes"},
  };
  for (const auto& [name, why] : refused) {
    auto st = CheckEventName(name);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(st.error().Message(), why) << name;
  }
}

TEST(PathsTest, StaysInside) {
  // What counts is whether the path climbs above its start: "a/../b" returns to it and goes down
  // to b, while "a/../../b" goes one level higher. "/abs" counts as inside, in line with SafeJoin
  // placing absolute elements under the base.
  for (const char* ok : {"", "ev", "a/../b", "/abs", "a/b/.."}) EXPECT_TRUE(StaysInside(ok)) << ok;
  for (const char* bad : {"..", "../x", "a/../../b", "./.."}) EXPECT_FALSE(StaysInside(bad)) << bad;
}

TEST(PathsTest, EnsureDirCreatesParentsAndReportsBlockingFile) {
  TempDir t;
  ASSERT_TRUE(EnsureDir(t.Join("a/b/c")).has_value());
  // Repeating the call on a folder that already exists must succeed too.
  ASSERT_TRUE(EnsureDir(t.Join("a/b/c")).has_value());
  struct stat st {};
  ASSERT_EQ(stat(t.Join("a/b/c").c_str(), &st), 0);
  // The process umask takes bits away from 0755, so 022 leaves 0755 but 077 leaves 0700. It can be
  // read only by setting it, hence the lambda sets 0 and restores the old value at once.
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  segmill::testing::WriteFile(t.Join("file"), "x");
  auto r = EnsureDir(t.Join("file"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to create directory " + t.Join("file") + ": mkdir " +
                                     t.Join("file") + ": not a directory");
}

TEST(PathsTest, PathExists) {
  TempDir t;
  EXPECT_TRUE(PathExists(t.path()));
  segmill::testing::WriteFile(t.Join("f"), "x");
  EXPECT_TRUE(PathExists(t.Join("f")));
  EXPECT_FALSE(PathExists(t.Join("missing")));
  // Any failure other than "does not exist" counts as present.
  EXPECT_TRUE(PathExists(t.Join("f/under-a-file")));
}

TEST(PathsTest, ValidateWritablePathProbesAndLeavesNothing) {
  TempDir t;
  // A probe file left from earlier must neither block the check nor survive it.
  segmill::testing::WriteFile(t.Join("d/.write_test"), "old");
  ASSERT_TRUE(ValidateWritablePath(t.Join("d/file.json")).has_value());
  EXPECT_FALSE(PathExists(t.Join("d/.write_test")));
  EXPECT_FALSE(PathExists(t.Join("d/file.json")));
  // Missing parent folders are created by the check and remain afterwards.
  ASSERT_TRUE(ValidateWritablePath(t.Join("new/sub/m.json")).has_value());
  EXPECT_TRUE(PathExists(t.Join("new/sub")));
  // A bare name probes the working folder.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(t.path().c_str()), 0);
  // EXPECT lets the test go on after a failure, so the chdir back below still runs.
  EXPECT_TRUE(ValidateWritablePath("m.json").has_value());
  EXPECT_FALSE(PathExists(t.Join(".write_test")));
  ASSERT_EQ(chdir(cwd), 0);
  // A probe that cannot be created names the folder.
  ASSERT_EQ(mkdir(t.Join("blocked").c_str(), 0755), 0);
  // A folder under the probe's name stops its creation even for root, whom permission bits would
  // not hold back.
  ASSERT_EQ(mkdir(t.Join("blocked/.write_test").c_str(), 0755), 0);
  auto r = ValidateWritablePath(t.Join("blocked/m.json"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("path " + t.Join("blocked") + " is not writable: "))
      << r.error().Message();
}

}  // namespace
}  // namespace segmill::utils
