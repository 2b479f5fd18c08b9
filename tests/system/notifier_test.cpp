#include "pkg/system/notifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace segmill::notify {
namespace {

using namespace std::chrono_literals;
using segmill::testing::TempDir;
using segmill::testing::WriteFile;

// The next change on the stream within `timeout`, or nullopt.
std::optional<Event> NextEvent(Notifier& n, Duration timeout = 2s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  auto notice = n.Stream().Receive(ctx);
  cancel();
  if (!notice) return std::nullopt;
  if (auto* ev = std::get_if<Event>(&*notice)) return *ev;
  ADD_FAILURE() << "unexpected error: " << std::get<Error>(*notice).Message();
  return std::nullopt;
}

// Reads changes until one for `name` has `op`, within a bounded number.
bool SawOp(Notifier& n, const std::string& name, Op op) {
  for (int i = 0; i < 20; ++i) {
    auto ev = NextEvent(n);
    if (!ev) return false;
    if (ev->Name == name && ev->Has(op)) return true;
  }
  return false;
}

TEST(NotifierTest, ReportsEachKindWithFullPaths) {
  TempDir dir, outside;
  auto n = Open();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  ASSERT_TRUE((*n)->Add(dir.path()).has_value());
  const std::string file = dir.Join("a.ts");

  WriteFile(file, "x");
  EXPECT_TRUE(SawOp(**n, file, kCreate));
  EXPECT_TRUE(SawOp(**n, file, kWrite));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_TRUE(SawOp(**n, file, kChmod));
  // A file renamed into the folder counts as a new file; one moved out as a rename.
  WriteFile(outside.Join(".tmp"), "y");
  ASSERT_EQ(std::rename(outside.Join(".tmp").c_str(), dir.Join("b.ts").c_str()), 0);
  EXPECT_TRUE(SawOp(**n, dir.Join("b.ts"), kCreate));
  ASSERT_EQ(std::rename(file.c_str(), outside.Join("a.ts").c_str()), 0);
  EXPECT_TRUE(SawOp(**n, file, kRename));
  ASSERT_EQ(std::remove(dir.Join("b.ts").c_str()), 0);
  EXPECT_TRUE(SawOp(**n, dir.Join("b.ts"), kRemove));
}

TEST(NotifierTest, WatchesDirectEntriesOnlyAndRefusesMissingFoldersAndLinks) {
  TempDir dir, elsewhere;
  auto n = Open();
  ASSERT_TRUE(n.has_value());
  auto missing = (*n)->Add(dir.Join("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kNotExist));
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.Join("link").c_str()), 0);
  EXPECT_FALSE((*n)->Add(dir.Join("link")).has_value());
  EXPECT_TRUE((*n)->Add(dir.Join("link"), /*follow_link=*/true).has_value());

  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0755), 0);
  ASSERT_TRUE((*n)->Add(dir.path()).has_value());
  WriteFile(dir.Join("sub/deep.ts"), "x");  // not watched: the folder below
  WriteFile(dir.Join("top.ts"), "x");
  auto first = NextEvent(**n);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Name, dir.Join("top.ts"));
}

TEST(NotifierTest, CloseEndsTheStreamAtOnceEvenWhenTheReaderIsBlocked) {
  TempDir dir;
  auto n = Open(/*capacity=*/1);
  ASSERT_TRUE(n.has_value());
  ASSERT_TRUE((*n)->Add(dir.path()).has_value());
  for (int i = 0; i < 5; ++i) WriteFile(dir.Join(std::to_string(i) + ".ts"), "x");
  // The reader fills the stream, then waits for room with more to deliver.
  for (auto end = Clock::now() + 10s; (*n)->Stream().Size() < 1 && Clock::now() < end;) {
    std::this_thread::yield();
  }
  ASSERT_EQ((*n)->Stream().Size(), 1u);
  auto start = Clock::now();
  (*n)->Close();
  EXPECT_LT(Clock::now() - start, 1s);
  // What was delivered drains, then the stream ends.
  int drained = 0;
  while ((*n)->Stream().Receive(Context::Background()).has_value() && drained < 10) ++drained;
  EXPECT_LE(drained, 1);
  EXPECT_FALSE((*n)->Add(dir.path()).has_value());
  (*n)->Close();  // a second close is harmless
}

}  // namespace
}  // namespace segmill::notify
