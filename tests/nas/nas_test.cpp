/*
 * Tests the service that copies recordings to a network share, both for UNC paths, which are
 * mapped by running a "net" command, and for plain folders. FakeNet stands in for that command and
 * records its arguments, while captured stderr shows what the user would see. The remaining tests
 * put files on a share in a temporary folder and then break the share, the source, the time limit
 * or the whole process. What they check throughout is that a failure leaves the source intact and
 * no partial file under the final name. Errors that lie with the share are told apart from others
 * by the type ShareFault in their chain.
 */
#include "pkg/nas/nas.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

// Gives -1 when stat fails, so a missing file differs from an empty one.
int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Makes bytes that depend on their position, for example 7 * 131 + 1 = 918, which is 150 in one
// byte. The i / 7 term stretches the period from 256 to 1792 bytes. That does not divide 1 MiB, so
// chunks that are swapped or repeated would show.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// The result ends before the second backslash that follows the host. A host followed by a
// backslash counts even with an empty share name, while a host alone, a single leading backslash
// or a Unix path gives an empty string.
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
    // The old folder is saved before the change, because TearDown has to leave the temporary
    // folder before that is deleted.
    ASSERT_NE(::getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
    // The mapped share's folder: it must be there, it is never made.
    ASSERT_EQ(::mkdir(R"(\\host\share\streams)", 0755), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_cwd_), 0); }

  // The path lies one level below the share root, so the tests can see that the root alone is
  // passed to net, while files go to the full path.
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
  // The whole argument list is compared, so an extra or reordered argument fails too. The password
  // is passed as an argument of its own, and the console output must not repeat it.
  EXPECT_THAT(net.Calls(),
              ::testing::ElementsAre(std::vector<std::string>{
                  "use", R"(\\host\share)", "/user:alice", "s3cret", "/persistent:no"}));
  EXPECT_THAT(console,
              HasSubstr(R"(Establishing network connection to \\host\share with user alice)"));
  EXPECT_THAT(console, HasSubstr("Network connection established successfully"));
  EXPECT_THAT(console, Not(HasSubstr("s3cret")));
}

TEST_F(UncShareTest, UserWithoutPasswordIsNotPassed) {
  FakeNet net;
  ::testing::internal::CaptureStderr();
  auto svc = OpenNASService(Config("alice", ""));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(svc) << svc.error().Message();
  // Without a password the user name is left out as well, not passed alone.
  EXPECT_THAT(net.Calls(), ::testing::ElementsAre(std::vector<std::string>{"use", R"(\\host\share)",
                                                                           "/persistent:no"}));
}

// The fake writes the password to both of its output streams. Standard output comes first in the
// message, then standard error, and each occurrence of the password is replaced by ***.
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

// Same failure through NewNASService, which adds the type ShareUnavailable so that callers can
// recognise it without reading the text.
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
  // This folder is not created, so the search for net finds nothing.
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
  // The fake sleeps for 30 s, as long as the Timeout in the configuration; the limit of 300 ms
  // given here is what has to end it.
  auto svc = OpenNASService(Config("alice", "s3cret"), {.net_time_limit = milliseconds(300)});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(svc);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(Is(svc.error(), kDeadlineExceeded)) << svc.error().Message();
}

// Runs once with a net that succeeds and once with one that exits with 2. The flag is cleared both
// times, as a failed disconnect is just a warning.
TEST_F(UncShareTest, DisconnectDropsTheMappingAndReportsFailuresAsWarnings) {
  for (int status : {0, 2}) {
    SCOPED_TRACE(status);
    FakeNet net({.exit_status = status, .output = "out s3cret\n"});
    // Built directly, without OpenNASService, so no mapping is made first. That is why the delete
    // call is the single one recorded.
    NASService svc(Config("alice", "s3cret"));
    ::testing::internal::CaptureStderr();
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
  ASSERT_EQ(::system(("mkdir -p " + root).c_str()), 0);
  ::testing::internal::CaptureStderr();
  // Credentials are given on purpose: for a plain folder they must not lead to a net command.
  auto svc = OpenNASService({.Path = root, .Username = "alice", .Password = "pw"});
  ASSERT_TRUE(svc) << svc.error().Message();
  ASSERT_TRUE((*svc)->TestConnection());
  EXPECT_TRUE((*svc)->IsConnected());
  (*svc)->Disconnect();
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(net.Calls().empty());
  EXPECT_FALSE((*svc)->IsConnected());
  // TestConnection writes a probe file into the root and has to remove it again.
  EXPECT_EQ(SizeOf(root + "/.connection_test"), -1);  // the probe is gone
  EXPECT_THAT(console, HasSubstr("Connected to NAS at " + root));
  EXPECT_THAT(console, Not(HasSubstr("Disconnected")));
}

// The share's root is never made: a missing root is a mount that has gone,
// and what would be written there lands on the local disk under it.
TEST(LocalShareTest, AMissingRootIsNeverCreated) {
  TempDir dir;
  WriteFile(dir.Join("blocker"), "x");
  WriteFile(dir.Join("src.ts"), "abc");
  // One root does not exist and the other is a regular file. Each has its own system error in the
  // message.
  struct Case {
    std::string root, want;
  } cases[] = {
      {dir.Join("gone"), "open " + dir.Join("gone") + ": no such file or directory"},
      {dir.Join("blocker"), "open " + dir.Join("blocker") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // The service itself reports this text; OpenNASService puts its own sentence in front of it.
    const std::string reason = "share folder " + c.root + " is not reachable: " + c.want;
    ::testing::internal::CaptureStderr();
    auto open = OpenNASService({.Path = c.root});
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().Message(), "Share folder " + c.root + " is not usable: " + reason);

    // Built directly because OpenNASService has just refused this root, and each operation must
    // refuse it too.
    NASService svc({.Path = c.root});
    auto probe = svc.TestConnection();
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().Message(), reason);
    auto put = svc.PutFile(Context::Background(), dir.Join("src.ts"), "ev/720p/src.ts");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Message(), reason);
    EXPECT_NE(As<ShareFault>(put.error()), nullptr);
    // The result is false because it holds an error, not because the answer is "no": an
    // unreachable share says nothing about the file.
    EXPECT_FALSE(svc.FileExists("ev/720p/src.ts", 0));
    EXPECT_FALSE(svc.WriteFile("ev/index.m3u8", "#EXTM3U\n"));
  }
  // Neither root was touched: the missing one is still missing, and the file was not replaced by a
  // folder.
  EXPECT_EQ(SizeOf(dir.Join("gone")), -1);
  EXPECT_EQ(ReadFile(dir.Join("blocker")), "x");
}

// Share faults while the service runs; each row leaves the source in place,
// the share without the file under its name, and the connected flag cleared.
struct ShareFaultCase {
  const char* name;
  // Breaks the share rooted at `root`; `dir` is the test's folder.
  std::function<void(const std::string& dir, const std::string& root)> fault;
  std::string want;  // in the error, with $ROOT for the root
};

// Lets GoogleTest print the case by name; otherwise it would dump the bytes of the struct.
void PrintTo(const ShareFaultCase& c, std::ostream* os) { *os << c.name; }

class ShareFaults : public ::testing::TestWithParam<ShareFaultCase> {};

// Copies one file while the share is sound, breaks the share, checks that the next copy fails
// cleanly, then restores the share and copies again. Each fault must move the real share to
// "away", since the repair step takes it back from there.
TEST_P(ShareFaults, FailWithoutWritingAnywhereAndRecoverWhenRepaired) {
  TempDir dir;
  const std::string root = dir.Join("share");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  WriteFile(dir.Join("seg_1.ts"), Pattern(5000));
  NASService svc({.Path = root});
  ASSERT_TRUE(svc.TestConnection());
  // Records seg_0 on the sound share, so that the later checks have a file which vanishes with the
  // fault and returns with the repair.
  ASSERT_TRUE(svc.PutFile(Context::Background(), dir.Join("seg_1.ts"), "ev/720p/seg_0.ts"));

  GetParam().fault(dir.path(), root);
  auto put = svc.PutFile(Context::Background(), dir.Join("seg_1.ts"), "ev/720p/seg_1.ts");
  ASSERT_FALSE(put);
  std::string want = GetParam().want;
  // Replaces each $ROOT, five characters long, since the folder is not known when the table is
  // built.
  for (size_t at; (at = want.find("$ROOT")) != std::string::npos;) want.replace(at, 5, root);
  EXPECT_THAT(put.error().Message(), HasSubstr(want));
  EXPECT_NE(As<ShareFault>(put.error()), nullptr);
  EXPECT_FALSE(svc.IsConnected());
  // Accepts an error as well as a plain "no"; what must not happen is that the file is reported as
  // present.
  EXPECT_FALSE(svc.FileExists("ev/720p/seg_0.ts", 5000).value_or(false));
  EXPECT_EQ(SizeOf(root + "/ev/720p/seg_1.ts"), -1);
  EXPECT_EQ(SizeOf(dir.Join("seg_1.ts")), 5000);

  // Put back as it was, the share takes the copy and the flag comes back.
  ASSERT_EQ(::system(("rm -rf " + root + " && mv " + dir.Join("away") + " " + root).c_str()), 0);
  ASSERT_TRUE(svc.PutFile(Context::Background(), dir.Join("seg_1.ts"), "ev/720p/seg_1.ts"));
  // The same service object recovers by itself, with no new TestConnection.
  EXPECT_TRUE(svc.IsConnected());
  EXPECT_EQ(ReadFile(root + "/ev/720p/seg_1.ts"), Pattern(5000));
  EXPECT_EQ(ReadFile(root + "/ev/720p/seg_0.ts"), Pattern(5000));
}

// tmpfs at /dev/shm is another file system than the test's folder.
bool OtherFileSystemAvailable(const std::string& dir) {
  // Compares device numbers, which differ between file systems. If either path cannot be read, the
  // answer is no.
  struct stat a {
  }, b{};
  return ::stat("/dev/shm", &a) == 0 && ::stat(dir.c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShareFaults,
    ::testing::Values(
        ShareFaultCase{"RootRenamedAway",
                       [](const std::string& dir, const std::string& root) {
                         ASSERT_EQ(::rename(root.c_str(), (dir + "/away").c_str()), 0);
                       },
                       "share folder $ROOT is not reachable: open $ROOT: no such file or "
                       "directory"},
        // A mount that dropped, its mount point on the local disk: an empty
        // folder of another file system at the root's path.
        ShareFaultCase{"RootOnAnotherFileSystem",
                       [](const std::string& dir, const std::string& root) {
                         if (!OtherFileSystemAvailable(dir))
                           GTEST_SKIP() << "no second file system";
                         ASSERT_EQ(::rename(root.c_str(), (dir + "/away").c_str()), 0);
                         // An array and not a pointer to a literal, because mkdtemp writes the
                         // chosen name over the X characters.
                         char tmpl[] = "/dev/shm/segmill-mountpoint-XXXXXX";
                         ASSERT_NE(::mkdtemp(tmpl), nullptr);
                         // A link makes the root lead to a folder on another device without
                         // mounting anything, which would need privileges.
                         ASSERT_EQ(::symlink(tmpl, root.c_str()), 0);
                       },
                       "share folder $ROOT is not reachable: it is no longer the file system it "
                       "was at start"},
        ShareFaultCase{"RootReplacedByAFile",
                       [](const std::string& dir, const std::string& root) {
                         ASSERT_EQ(::rename(root.c_str(), (dir + "/away").c_str()), 0);
                         // The path exists again but cannot be opened as a folder, so a check for
                         // mere existence would miss this fault.
                         WriteFile(root, "not a folder");
                       },
                       "open $ROOT: not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalShareTest, ConcurrentFolderCreationAllSucceeds) {
  TempDir dir;
  WriteFile(dir.Join("src.ts"), "abc");
  NASService svc({.Path = dir.Join("share")});
  // Made after the service object, which does not need the share until its first operation.
  ASSERT_EQ(::mkdir(dir.Join("share").c_str(), 0755), 0);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight threads need the same three new folders at once. A thread that finds a folder just made
  // by another must carry on rather than fail.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (svc.PutFile(Context::Background(), dir.Join("src.ts"),
                      "event/720p/deep/" + std::to_string(i) + ".ts")) {
        ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

// Holds a share in a temporary folder and a service on it. The sources lie next to the share, so
// tests can check both sides.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(dir_.Join("share").c_str(), 0755), 0); }

  // The names in a folder of the share, hidden ones included.
  std::vector<std::string> Names(const std::string& folder) {
    // A folder that cannot be opened gives an empty list, just as an empty one does. The list is
    // sorted because readdir has no fixed order.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir_.Join("share/" + folder).c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay before svc_: members are initialised in the order of declaration, and the path of
  // the service is taken from this one.
  TempDir dir_;
  NASService svc_{{.Path = dir_.Join("share")}};
};

TEST_F(CopyTest, PutsEveryByteUnderItsNameAndReplacesAnOlderCopy) {
  std::string data = Pattern((1 << 20) * 2 + 123);  // crosses the chunk size
  WriteFile(dir_.Join("src.ts"), data);
  // The older copy is 3 MiB and thus longer than the new one, so a copy that overwrote it in place
  // would leave a tail behind.
  WriteFile(dir_.Join("share/ev/720p/seg.ts"), Pattern((1 << 20) * 3));
  ASSERT_TRUE(svc_.PutFile(Context::Background(), dir_.Join("src.ts"), "ev/720p/seg.ts"));
  EXPECT_EQ(ReadFile(dir_.Join("share/ev/720p/seg.ts")), data);
  EXPECT_TRUE(svc_.IsConnected());
  EXPECT_EQ(Names("ev/720p"), std::vector<std::string>{"seg.ts"});  // no temporary left

  ASSERT_TRUE(svc_.WriteFile("ev/720p/recording.m3u8", "#EXTM3U\n"));
  EXPECT_EQ(ReadFile(dir_.Join("share/ev/720p/recording.m3u8")), "#EXTM3U\n");
  EXPECT_EQ(Names("ev/720p"), (std::vector<std::string>{"recording.m3u8", "seg.ts"}));
}

TEST_F(CopyTest, RefusesSourcesAndDestinationsThatCannotBeCopied) {
  WriteFile(dir_.Join("src.ts"), "abc");
  ::mkfifo(dir_.Join("fifo.ts").c_str(), 0644);
  ::mkdir(dir_.Join("share/folder.ts").c_str(), 0755);
  ASSERT_EQ(::symlink(dir_.Join("src.ts").c_str(), dir_.Join("link.ts").c_str()), 0);
  WriteFile(dir_.Join("share/blocker"), "x");
  // One row for each refusal, with the full error text. The flag share_fault is true for the two
  // rows where something on the share is in the way, and false where the source or the requested
  // name is at fault.
  struct Case {
    std::string src, dest, want;
    bool share_fault;
  } cases[] = {
      {dir_.Join("missing.ts"), "d1.ts",
       "Failed to open source file: open " + dir_.Join("missing.ts") +
           ": no such file or directory",
       false},
      // A FIFO would block the open, and then the copy, forever.
      {dir_.Join("fifo.ts"), "d2.ts",
       "Failed to open source file: open " + dir_.Join("fifo.ts") + ": not a regular file", false},
      // A link put in place of a segment is not copied (and its target then
      // deleted as the "local copy").
      {dir_.Join("link.ts"), "d3.ts",
       "Failed to open source file: open " + dir_.Join("link.ts") +
           ": too many levels of symbolic links",
       false},
      {dir_.Join("src.ts"), "folder.ts",
       "Failed to move the copy into place: rename " + dir_.Join("share/folder.ts") +
           ": is a directory",
       true},
      {dir_.Join("src.ts"), "blocker/x.ts",
       "open " + dir_.Join("share/blocker") + ": not a directory", true},
      {dir_.Join("src.ts"), "../out.ts", "destination ../out.ts leaves the share folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " -> " + c.dest);
    auto st = svc_.PutFile(Context::Background(), c.src, c.dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(As<ShareFault>(st.error()) != nullptr, c.share_fault);
  }
  // The source that the last three rows use is unharmed, the share holds nothing but what the
  // setup put there, and no file was made outside it.
  EXPECT_EQ(ReadFile(dir_.Join("src.ts")), "abc");
  EXPECT_EQ(Names(""), (std::vector<std::string>{"blocker", "folder.ts"}));
  EXPECT_EQ(SizeOf(dir_.Join("out.ts")), -1);
}

// A share path that leads back to the recordings must not replace the only
// copy with itself.
TEST_F(CopyTest, TheSourceItselfIsNeverItsOwnDestination) {
  // The root is the test's own folder, so the destination below resolves to the source file.
  NASService local({.Path = dir_.path()});
  WriteFile(dir_.Join("ev/720p/seg.ts"), "abc");
  auto st = local.PutFile(Context::Background(), dir_.Join("ev/720p/seg.ts"), "ev/720p/seg.ts");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to create destination file: open " +
                                      dir_.Join("ev/720p/seg.ts") +
                                      ": the destination is the source file itself");
  // Opening the destination for writing before comparing the two would already have emptied the
  // file.
  EXPECT_EQ(ReadFile(dir_.Join("ev/720p/seg.ts")), "abc");
}

// A copy that reads a byte at a time cannot finish a 16 MiB source in the time
// given: the deadline or the cancellation stops it at its next chunk, on the
// caller's thread, and nothing is left on the share.
TEST_F(CopyTest, DeadlineOrCancellationStopsACopyAndLeavesNothing) {
  constexpr int64_t kSize = int64_t{16} << 20;
  std::string src = dir_.Join("slow.ts");
  int fd = ::open(src.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Sets the size to 16 MiB without writing any data, which keeps the setup quick.
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ::close(fd);
  NASService slow({.Path = dir_.Join("share")}, {.copy_chunk = 1});
  // The first round ends by deadline and the second by cancellation. Both contexts are made each
  // time, and the one under test is picked below.
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    auto deadline = WithTimeout(Context::Background(), milliseconds(300));
    auto cancelable = WithCancel(Context::Background());
    Timer stop(milliseconds(300), cancelable.cancel);
    auto start = Clock::now();
    auto st = slow.PutFile(cancel ? cancelable.ctx : deadline.ctx, src, "ev/slow.ts");
    auto took = Clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), cancel ? "context canceled" : "context deadline exceeded");
    // Running out of time is not the share's fault, so the error must not be marked as one.
    EXPECT_EQ(As<ShareFault>(st.error()), nullptr);
    // The lower bound shows that the copy really was under way when it was stopped; it lies 50 ms
    // below the limit to allow for timer slack.
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, seconds(3));
    EXPECT_EQ(Names("ev"), std::vector<std::string>{});
    deadline.cancel();
    cancelable.cancel();
  }
}

// A process killed mid-copy leaves its hidden temporary, never a partial
// file under the segment's name; the temporary goes once it is old enough.
TEST_F(CopyTest, AKillMidCopyLeavesOnlyAHiddenTemporary) {
  constexpr int64_t kSize = int64_t{8} << 20;
  std::string src = dir_.Join("big.ts");
  WriteFile(src, Pattern(kSize));
  // A real process is needed, since a thread cannot be killed without running any of its cleanup.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 8 MiB in chunks of 16 bytes are 524288 steps, which gives the parent time to catch the copy
    // midway.
    NASService slow({.Path = dir_.Join("share")}, {.copy_chunk = 16});
    (void)slow.PutFile(Context::Background(), src, "ev/720p/big.ts");
    ::_exit(0);
  }
  // The temporary is named after the target and the process that writes it: process 4711 would use
  // .big.ts.4711.part. The parent knows the number from fork.
  const std::string temp = ".big.ts." + std::to_string(child) + ".part";
  auto until = Clock::now() + seconds(20);
  // SizeOf gives -1 until the file exists, so the loop waits for the first bytes, at most 20 s.
  while (SizeOf(dir_.Join("share/ev/720p/" + temp)) <= 0 && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(Names("ev/720p"), std::vector<std::string>{temp});
  // An expected size of 0 accepts any size, so "no" here means that nothing has that name.
  EXPECT_FALSE(*svc_.FileExists("ev/720p/big.ts", 0));

  // The temporary is seconds old, less than the 60 s asked for, and stays. With a minimum age of
  // zero it goes, and the count returned is 1.
  EXPECT_EQ(svc_.RemoveLeftovers("ev", seconds(60)), 0);  // it could still be written to
  EXPECT_EQ(svc_.RemoveLeftovers("ev", Duration::zero()), 1);
  EXPECT_EQ(Names("ev/720p"), std::vector<std::string>{});
  // The failed attempt must not stand in the way of the next one.
  ASSERT_TRUE(svc_.PutFile(Context::Background(), src, "ev/720p/big.ts"));
  EXPECT_EQ(SizeOf(dir_.Join("share/ev/720p/big.ts")), kSize);
}

// An expected size of 0 or -1 accepts any size, and a positive one must match exactly. A folder
// does not count as a file, and doubled slashes or "." in the path make no difference.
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
    // Just a file of the wrong size is worth a line on the console; a missing one is the normal
    // case before a copy and stays silent.
    if (c.mismatch_line) {
      EXPECT_THAT(console,
                  HasSubstr("NAS file size mismatch for " + dir_.Join("share/ev/720p/ten.ts") +
                            ": expected=11, actual=10"));
    } else {
      EXPECT_EQ(console, "");
    }
  }
  // A regular file where a folder should be is an error and not a "no", since the question cannot
  // be answered.
  auto err = svc_.FileExists("ev/blocker/x.ts", 1);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "failed to stat NAS file: open " + dir_.Join("share/ev/blocker") + ": not a directory");
}

// The three pairs are one file reached by two paths, two files with equal name and content, and
// two paths where nothing exists. Identity counts, not content, and missing files are not the
// same.
TEST_F(CopyTest, SameFileSeesThroughAShareThatIsTheLocalFolder) {
  WriteFile(dir_.Join("share/ev/a.ts"), "x");
  WriteFile(dir_.Join("other/ev/a.ts"), "x");
  EXPECT_TRUE(svc_.SameFile(dir_.Join("share/ev/a.ts"), "ev/a.ts"));
  EXPECT_FALSE(svc_.SameFile(dir_.Join("other/ev/a.ts"), "ev/a.ts"));
  EXPECT_FALSE(svc_.SameFile(dir_.Join("other/ev/missing.ts"), "ev/missing.ts"));
}

}  // namespace
}  // namespace segmill::nas
