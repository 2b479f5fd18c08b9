#include "pkg/nas/nas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/runtime/timer.h"
#include "tests/support/fake_net.h"
#include "tests/support/temp_dir.h"

namespace segmill::nas {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::EndsWith;
using testing::FakeNet;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

TEST(ExtractNetworkPathTest, GivesTheShareRootOfUncPathsOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(\\host\share\folder\sub)", R"(\\host\share)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\)", R"(\\host\)"},
      {R"(\\host)", ""},
      {R"(\\)", ""},
      {R"(\)", ""},
      {"", ""},
      {"/mnt/share/streams", ""},
      {R"(\host\share)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractNetworkPath(c.in), c.want) << c.in;
}

// UNC paths are plain relative folder names on Linux, so these tests run in a
// temporary working folder.
class UncShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_cwd_), 0); }

  NASConfig Config(std::string user, std::string password) {
    return {.Path = R"(\\host\share\streams)",
            .Username = std::move(user),
            .Password = std::move(password),
            .Timeout = std::chrono::seconds(30)};
  }

  TempDir work_;
  char old_cwd_[4096];
};

TEST_F(UncShareTest, MapsWithUserAndPasswordWithoutShowingThePassword) {
  FakeNet net({.output = "The command completed successfully.\n"});
  ::testing::internal::CaptureStderr();
  auto svc = OpenNASService(Config("alice", "s3cret"));
  std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(svc) << svc.error().Message();
  EXPECT_THAT(net.Calls(),
              ::testing::ElementsAre(std::vector<std::string>{
                  "use", R"(\\host\share)", "/user:alice", "s3cret", "/persistent:no"}));
  EXPECT_THAT(console,
              HasSubstr(R"(Establishing network connection to \\host\share with user alice)"));
  EXPECT_THAT(console, HasSubstr("Network connection established successfully"));
  EXPECT_THAT(console, Not(HasSubstr("s3cret")));
  EXPECT_EQ(SizeOf(R"(\\host\share\streams)") >= 0, true);  // the root folder was made
}

TEST_F(UncShareTest, UserWithoutPasswordIsNotPassed) {
  FakeNet net;
  ::testing::internal::CaptureStderr();
  auto svc = OpenNASService(Config("alice", ""));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(svc) << svc.error().Message();
  EXPECT_THAT(net.Calls(), ::testing::ElementsAre(std::vector<std::string>{"use", R"(\\host\share)",
                                                                           "/persistent:no"}));
}

TEST_F(UncShareTest, FailedMappingCarriesTheMaskedOutput) {
  FakeNet net({.exit_status = 2,
               .output = "System error 86: password s3cret is not correct.\n",
               .error = "more s3cret\n"});
  ::testing::internal::CaptureStderr();
  auto svc = OpenNASService(Config("alice", "s3cret"));
  std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().Message(),
            "Failed to establish network connection to \\\\host\\share\\streams: failed to "
            "establish network connection: exit status 2\nOutput: System error 86: password *** "
            "is not correct.\nmore ***\n");
  EXPECT_THAT(console, Not(HasSubstr("s3cret")));
}

TEST_F(UncShareTest, NewNASServiceMarksAFailedMappingForTheRuns) {
  FakeNet net({.exit_status = 1, .output = "denied\n"});
  ::testing::internal::CaptureStderr();
  auto svc = NewNASService(Config("alice", "s3cret"));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(svc);
  EXPECT_NE(As<ShareUnavailable>(svc.error()), nullptr);
  EXPECT_TRUE(svc.error().Message().starts_with("Failed to establish network connection to "))
      << svc.error().Message();
  // Marking keeps the cause: the failed net command is still in the chain.
  EXPECT_NE(svc.error().Cause(), nullptr);
}

TEST_F(UncShareTest, MissingNetCommandIsAnError) {
  testing::ScopedPath path(work_.Join("empty-bin"));
  ::testing::internal::CaptureStderr();
  auto svc = OpenNASService(Config("alice", "s3cret"));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(svc);
  // net never ran, so there is no output of it to show.
  EXPECT_THAT(svc.error().Message(), EndsWith("exec: \"net\": executable file not found in $PATH"));
}

TEST_F(UncShareTest, HangingNetIsKilledAtTheTimeLimit) {
  FakeNet net({.sleep_seconds = 30});
  ::testing::internal::CaptureStderr();
  auto start = Clock::now();
  auto svc = OpenNASService(Config("alice", "s3cret"), {.net_time_limit = milliseconds(300)});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(svc);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(Is(svc.error(), kDeadlineExceeded)) << svc.error().Message();
}

TEST_F(UncShareTest, DisconnectDropsTheMappingAndReportsFailuresAsWarnings) {
  for (int status : {0, 2}) {
    SCOPED_TRACE(status);
    FakeNet net({.exit_status = status, .output = "out s3cret\n"});
    NASService svc(Config("alice", "s3cret"));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(svc.EnsureDirectoryExists(svc.Config().Path));
    ASSERT_TRUE(svc.TestConnection());
    EXPECT_TRUE(svc.IsConnected());
    svc.Disconnect();
    std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(svc.IsConnected());
    EXPECT_THAT(net.Calls(), ::testing::ElementsAre(
                                 std::vector<std::string>{"use", R"(\\host\share)", "/delete"}));
    if (status == 0) {
      EXPECT_THAT(console, HasSubstr(R"(Disconnected from network path: \\host\share)"));
    } else {
      EXPECT_THAT(console, HasSubstr("Warning: failed to disconnect from \\\\host\\share: exit "
                                     "status 2\nOutput: out ***\n"));
    }
    EXPECT_THAT(console, Not(HasSubstr("s3cret")));
  }
}

TEST(LocalShareTest, RunsNoCommandAndDisconnectClearsTheConnectedFlag) {
  TempDir dir;
  FakeNet net;
  std::string root = dir.Join("mnt/share/streams");
  ::testing::internal::CaptureStderr();
  auto svc = OpenNASService({.Path = root, .Username = "alice", .Password = "pw"});
  ASSERT_TRUE(svc) << svc.error().Message();
  ASSERT_TRUE((*svc)->TestConnection());
  EXPECT_TRUE((*svc)->IsConnected());
  (*svc)->Disconnect();
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(net.Calls().empty());
  EXPECT_FALSE((*svc)->IsConnected());
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_EQ(SizeOf(root + "/.connection_test"), -1);  // the probe is gone
  EXPECT_THAT(console, HasSubstr("Connected to NAS at " + root));
  EXPECT_THAT(console, Not(HasSubstr("Disconnected")));
}

// Tests run as root, so permissions cannot make these fail: a regular file
// standing where a folder must be does.
TEST(LocalShareTest, FolderAndProbeFailuresAreReported) {
  TempDir dir;
  WriteFile(dir.Join("blocker"), "x");
  NASService svc({.Path = dir.Join("blocker/share")});
  auto made = svc.EnsureDirectoryExists(dir.Join("blocker/share/a"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(),
            "Failed to create directory: mkdir " + dir.Join("blocker") + ": not a directory");
  auto probe = svc.TestConnection();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().Message(), "Failed to create test file: open " +
                                         dir.Join("blocker/share/.connection_test") +
                                         ": not a directory");
  EXPECT_FALSE(svc.IsConnected());

  ::testing::internal::CaptureStderr();
  auto open = OpenNASService({.Path = dir.Join("blocker/share")});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "Failed to create directory " + dir.Join("blocker/share") +
                                        ": Failed to create directory: mkdir " +
                                        dir.Join("blocker") + ": not a directory");
}

TEST(LocalShareTest, ConcurrentFolderCreationAllSucceeds) {
  TempDir dir;
  NASService svc({.Path = dir.path()});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (svc.EnsureDirectoryExists(dir.Join("event/720p/deep"))) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

class CopyTest : public ::testing::Test {
 protected:
  TempDir dir_;
  NASService svc_{{.Path = dir_.Join("share")}};
};

TEST_F(CopyTest, CopiesEveryByteAndTruncatesAnExistingDestination) {
  std::string data = Pattern((1 << 20) * 2 + 123);  // crosses the chunk size
  WriteFile(dir_.Join("src.ts"), data);
  WriteFile(dir_.Join("dest.ts"), Pattern((1 << 20) * 3));
  ASSERT_TRUE(svc_.CopyFile(Context::Background(), dir_.Join("src.ts"), dir_.Join("dest.ts")));
  EXPECT_EQ(ReadFile(dir_.Join("dest.ts")), data);
  EXPECT_TRUE(svc_.VerifyTransfer(dir_.Join("src.ts"), dir_.Join("dest.ts")));
}

TEST_F(CopyTest, RefusesSourcesAndDestinationsThatCannotBeCopied) {
  WriteFile(dir_.Join("src.ts"), "abc");
  ::mkfifo(dir_.Join("fifo.ts").c_str(), 0644);
  ::mkdir(dir_.Join("folder.ts").c_str(), 0755);
  ::link(dir_.Join("src.ts").c_str(), dir_.Join("hardlink.ts").c_str());
  struct Case {
    std::string src, dest, want;
  } cases[] = {
      {dir_.Join("missing.ts"), dir_.Join("d1.ts"),
       "Failed to open source file: open " + dir_.Join("missing.ts") +
           ": no such file or directory"},
      // A FIFO would block the open, and then the copy, forever.
      {dir_.Join("fifo.ts"), dir_.Join("d2.ts"),
       "Failed to open source file: open " + dir_.Join("fifo.ts") + ": not a regular file"},
      {dir_.Join("src.ts"), dir_.Join("folder.ts"),
       "Failed to create destination file: open " + dir_.Join("folder.ts") + ": is a directory"},
      {dir_.Join("src.ts"), dir_.Join("fifo.ts"),
       "Failed to create destination file: open " + dir_.Join("fifo.ts") + ": not a regular file"},
      {dir_.Join("src.ts"), dir_.Join("hardlink.ts"),
       "Failed to create destination file: open " + dir_.Join("hardlink.ts") +
           ": the destination is the source file itself"},
      {dir_.Join("src.ts"), dir_.Join("src.ts"),
       "Failed to create destination file: open " + dir_.Join("src.ts") +
           ": the destination is the source file itself"},
  };
  for (const auto& c : cases) {
    auto deadline = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto start = Clock::now();
    auto st = svc_.CopyFile(deadline.ctx, c.src, c.dest);
    deadline.cancel();
    ASSERT_FALSE(st) << c.src << " -> " << c.dest;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
  EXPECT_EQ(ReadFile(dir_.Join("src.ts")), "abc");  // never truncated by a refused copy
}

// A copy that reads a byte at a time cannot finish a 16 MiB source in the time
// given: the deadline or the cancellation stops it at its next chunk, on the
// caller's thread, and leaves the partial file.
TEST_F(CopyTest, DeadlineOrCancellationStopsACopyBetweenChunks) {
  constexpr int64_t kSize = int64_t{16} << 20;
  std::string src = dir_.Join("slow.ts");
  int fd = ::open(src.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ::close(fd);
  NASService slow({.Path = dir_.Join("share")}, {.copy_chunk = 1});
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    std::string dest = dir_.Join(cancel ? "c.ts" : "d.ts");
    auto deadline = WithTimeout(Context::Background(), milliseconds(300));
    auto cancelable = WithCancel(Context::Background());
    Timer stop(milliseconds(300), cancelable.cancel);
    auto start = Clock::now();
    auto st = slow.CopyFile(cancel ? cancelable.ctx : deadline.ctx, src, dest);
    auto took = Clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), cancel ? "context canceled" : "context deadline exceeded");
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, seconds(3));
    int64_t size = SizeOf(dest);
    EXPECT_GT(size, 0);
    EXPECT_LT(size, kSize);
    deadline.cancel();
    cancelable.cancel();
  }
}

TEST_F(CopyTest, ALinkIsNotCopied) {
  WriteFile(dir_.Join("real.ts"), "abc");
  ASSERT_EQ(::symlink(dir_.Join("real.ts").c_str(), dir_.Join("link.ts").c_str()), 0);
  auto st = svc_.CopyFile(Context::Background(), dir_.Join("link.ts"), dir_.Join("copy.ts"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to open source file: open " + dir_.Join("link.ts") +
                                      ": too many levels of symbolic links");
  EXPECT_EQ(SizeOf(dir_.Join("copy.ts")), -1);
}

TEST_F(CopyTest, VerifyComparesSizesAndMarksOnlyRealMismatches) {
  WriteFile(dir_.Join("a"), "12345");
  WriteFile(dir_.Join("b"), "123");
  WriteFile(dir_.Join("c"), "abcde");
  EXPECT_TRUE(svc_.VerifyTransfer(dir_.Join("a"), dir_.Join("c")));

  auto mismatch = svc_.VerifyTransfer(dir_.Join("a"), dir_.Join("b"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "size mismatch: source=5, dest=3");
  ASSERT_NE(As<SizeMismatch>(mismatch.error()), nullptr);

  auto no_src = svc_.VerifyTransfer(dir_.Join("gone"), dir_.Join("b"));
  ASSERT_FALSE(no_src);
  EXPECT_EQ(no_src.error().Message(), "Failed to stat source file: stat " + dir_.Join("gone") +
                                          ": no such file or directory");
  EXPECT_EQ(As<SizeMismatch>(no_src.error()), nullptr);

  auto no_dest = svc_.VerifyTransfer(dir_.Join("a"), dir_.Join("gone"));
  ASSERT_FALSE(no_dest);
  EXPECT_EQ(no_dest.error().Message(), "Failed to stat destination file: stat " +
                                           dir_.Join("gone") + ": no such file or directory");
}

TEST_F(CopyTest, FileExistsCountsOnlyRegularFilesOfTheExpectedSize) {
  WriteFile(dir_.Join("share/ev/720p/ten.ts"), "0123456789");
  WriteFile(dir_.Join("share/ev/720p/empty.ts"), "");
  WriteFile(dir_.Join("share/ev/blocker"), "x");
  ::mkdir(dir_.Join("share/ev/folder.ts").c_str(), 0755);
  struct Case {
    std::string dest;
    int64_t expected;
    bool want;
    bool mismatch_line;
  } cases[] = {
      {"ev/720p/ten.ts", 10, true, false}, {"ev/720p/ten.ts", 0, true, false},
      {"ev/720p/ten.ts", -1, true, false}, {"ev/720p/empty.ts", 0, true, false},
      {"ev/720p/ten.ts", 11, false, true}, {"ev/720p/missing.ts", 10, false, false},
      {"ev/folder.ts", 0, false, false},   {"ev//720p/./ten.ts", 10, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest + " " + std::to_string(c.expected));
    ::testing::internal::CaptureStderr();
    auto got = svc_.FileExists(c.dest, c.expected);
    std::string console = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    if (c.mismatch_line) {
      EXPECT_THAT(console,
                  HasSubstr("NAS file size mismatch for " + dir_.Join("share/ev/720p/ten.ts") +
                            ": expected=11, actual=10"));
    } else {
      EXPECT_EQ(console, "");
    }
  }
  auto err = svc_.FileExists("ev/blocker/x.ts", 1);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "failed to stat NAS file: stat " +
                                       dir_.Join("share/ev/blocker/x.ts") + ": not a directory");
}

TEST_F(CopyTest, SameFileSeesThroughAShareThatIsTheLocalFolder) {
  WriteFile(dir_.Join("share/ev/a.ts"), "x");
  WriteFile(dir_.Join("other/ev/a.ts"), "x");
  EXPECT_TRUE(svc_.SameFile(dir_.Join("share/ev/a.ts"), "ev/a.ts"));
  EXPECT_FALSE(svc_.SameFile(dir_.Join("other/ev/a.ts"), "ev/a.ts"));
  EXPECT_FALSE(svc_.SameFile(dir_.Join("other/ev/missing.ts"), "ev/missing.ts"));
}

}  // namespace
}  // namespace segmill::nas
