// What a new user meets in a first hour with segmill, through the real
// binary: every mistake is named in one line with what to do and ends with its
// exit status, leaving no event folder; a recording says where its status
// page is, and the page's snapshot names the run and its event; a join can be
// run again, and a signal stops one without leaving anything behind.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "pkg/httpClient/client.h"
#include "pkg/utils/dir_listing.h"
#include "pkg/utils/paths.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/hls_origin.h"
#include "tests/support/media.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

// `text` with every `name` replaced by `value`.
std::string Expand(std::string text, std::string_view name, const std::string& value) {
  for (size_t at; (at = text.find(name)) != std::string::npos;)
    text.replace(at, name.size(), value);
  return text;
}

// The folders under `dir`, hidden ones included.
std::vector<std::string> FoldersIn(const std::string& dir) {
  std::vector<std::string> names;
  if (auto entries = utils::ListDir(dir)) {
    for (const auto& entry : *entries) {
      if (entry.IsDir) names.push_back(entry.Name);
    }
  }
  return names;
}

struct Row {
  std::string name;
  std::vector<std::string> args;             // "{origin}" is the test origin's base URL
  std::map<std::string, std::string> env{};  // over QuietEnv; "{empty}" is an empty folder
  std::optional<std::string> stdin_text{};
  int code = 0;
  std::vector<std::string> lines{};   // each in standard error, "{origin}" expanded
  std::vector<std::string> absent{};  // none of these in standard error
};

class Mistake : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    origin_.Start();
    origin_.AddRoute("/missing.m3u8", Reply::Text(404, "<html><body>Not Found</body></html>"));
    origin_.AddRoute("/page.html", Reply::Text(200, "<html><body>Sign in</body></html>"));
    origin_.AddMedia("/live/index.m3u8", {.segments = 2});
  }

  HlsOrigin origin_;
  TempDir work_;
  TempDir empty_;
};

TEST_P(Mistake, IsNamedWithItsExitStatus) {
  const Row& row = GetParam();
  const std::string base = origin_.Url("");
  std::vector<std::string> args;
  for (const auto& arg : row.args) args.push_back(Expand(arg, "{origin}", base));
  auto env = QuietEnv();
  for (const auto& [name, value] : row.env) env[name] = Expand(value, "{empty}", empty_.path());
  BinaryRunner run(
      {.args = args, .work_dir = work_.path(), .env = env, .stdin_text = row.stdin_text});
  ExitStatus st = run.Wait(60s);
  const std::string err = run.Stderr();
  EXPECT_TRUE(st.exited && st.code == row.code) << st.ToString() << "\n" << err;
  for (const auto& line : row.lines) {
    const std::string want = Expand(line, "{origin}", base);
    EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
  }
  for (const auto& text : row.absent) EXPECT_EQ(err.find(text), std::string::npos) << err;
  // The log folder is the only folder a failed start leaves.
  for (const auto& folder : FoldersIn(work_.Join("data"))) EXPECT_EQ(folder, "logs");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Mistake,
    ::testing::Values(
        Row{.name = "MasterNotFound",
            .args = {"-url", "{origin}/missing.m3u8", "-event", "ev"},
            .code = 1,
            .lines = {"Failed to get variants: GET {origin}/missing.m3u8: 404 Not Found\n"},
            .absent = {"EXTM3U"}},
        Row{.name = "HtmlPageForMaster",
            .args = {"-url", "{origin}/page.html", "-event", "ev"},
            .code = 1,
            .lines = {"Failed to get variants: GET {origin}/page.html: the answer is not a "
                      "playlist: m3u8: missing #EXTM3U header\n"}},
        Row{.name = "EmptyAnswerAtTheUrlPrompt",
            .args = {"-event", "ev"},
            .stdin_text = "\n",
            .code = 2,
            .lines = {"No playlist URL given: pass -url URL, or type the URL at the prompt\n"}},
        Row{.name = "NoEventToRecordInto",
            .args = {"-url", "{origin}/live/index.m3u8"},
            .code = 2,
            .lines = {"No event name given: -event NAME names the recording's folder"}},
        Row{.name = "EventWithASlash",
            .args = {"-url", "{origin}/live/index.m3u8", "-event", "a/b"},
            .code = 2,
            .lines = {"Invalid event name \"a/b\": it holds a \"/\"; an event name is one plain "
                      "folder name"}},
        Row{.name = "EventWithASlashToTransfer",
            .args = {"-transfer", "-event", "a/b"},
            .env = {{"ENABLE_NAS_TRANSFER", "true"}},
            .code = 2,
            .lines = {"Invalid event name \"a/b\": it holds a \"/\""}},
        Row{.name = "EventWithASlashToProcess",
            .args = {"-process", "-event", "a/b"},
            .code = 2,
            .lines = {"Invalid event name \"a/b\": it holds a \"/\""}},
        Row{.name = "ParentFolderAsEvent",
            .args = {"-process", "-event", ".."},
            .code = 2,
            .lines = {"Invalid event name \"..\": it starts with \".\""}},
        Row{.name = "HiddenEvent",
            .args = {"-url", "{origin}/live/index.m3u8", "-event", ".ev"},
            .code = 2,
            .lines = {"Invalid event name \".ev\": it starts with \".\""}},
        Row{.name = "ControlCharacterInEvent",
            .args = {"-url", "{origin}/live/index.m3u8", "-event", "a\tb"},
            .code = 2,
            .lines = {"Invalid event name \"a\\tb\": it holds a control character"}},
        // The default share is a Windows UNC path, and no `net` is on PATH.
        Row{.name = "TransferToTheDefaultShare",
            .args = {"-url", "{origin}/live/index.m3u8", "-event", "ev"},
            .env = {{"ENABLE_NAS_TRANSFER", "true"}, {"PATH", "{empty}"}},
            .code = 1,
            .lines = {"exec: \"net\": executable file not found in $PATH\n",
                      "NAS_OUTPUT_PATH is the Windows share path \\\\nas\\recordings\\events, "
                      "which needs the Windows `net` command: set NAS_OUTPUT_PATH to the "
                      "share's folder mounted here (such as /mnt/nas/events), or set "
                      "ENABLE_NAS_TRANSFER=false to record without transfer\n"},
            .absent = {"Output:"}}),
    [](const auto& info) { return info.param.name; });

// A recording says where its status page is, and the snapshot behind the
// page names the run and its event.
TEST(FirstHour, RecordingNamesItsStatusPageAndItsEvent) {
  HlsOrigin origin;
  origin.Start();
  origin.AddMedia("/live/index.m3u8", {.live = true, .segment_duration = 1s, .window = 4});
  TempDir work;
  BinaryRunner run({.args = {"-url", origin.Url("/live/index.m3u8"), "-event", "cup final"},
                    .work_dir = work.path(),
                    .env = QuietEnv()});
  ASSERT_TRUE(run.WaitForOutput("Status page: http://127.0.0.1:", 30s)) << run.Stderr();
  ASSERT_TRUE(run.WaitForOutput("downloaded segment", 30s)) << run.Stderr();
  const std::string err = run.Stderr();
  const size_t at = err.find("Status page: ") + 13;
  const std::string page = err.substr(at, err.find('\n', at) - at);
  EXPECT_TRUE(page.ends_with("/")) << page;

  http::Client client;
  auto status = client.GetText(Context::Background(), page + "status", {});
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  auto json = nlohmann::json::parse(status->second);
  EXPECT_EQ(json["run"]["kind"], "recording");
  EXPECT_EQ(json["run"]["event"], "cup final");
  auto html = client.GetText(Context::Background(), page, {});
  ASSERT_TRUE(html.has_value()) << html.error().Message();
  EXPECT_NE(html->second.find("id=\"run-event\""), std::string::npos);

  ASSERT_TRUE(run.SendSignal(SIGINT));
  ExitStatus st = run.Wait(30s);
  EXPECT_TRUE(st.Success()) << st.ToString() << "\n" << run.Stderr();
}

TEST(FirstHour, StatusPageOffIsSaid) {
  HlsOrigin origin;
  origin.Start();
  origin.AddMedia("/live/index.m3u8", {.segments = 1});
  TempDir work;
  auto env = QuietEnv();
  env["HEALTH_ENABLED"] = "false";
  BinaryRunner run({.args = {"-url", origin.Url("/live/index.m3u8"), "-event", "ev"},
                    .work_dir = work.path(),
                    .env = env});
  ExitStatus st = run.Wait(30s);
  EXPECT_TRUE(st.Success()) << st.ToString() << "\n" << run.Stderr();
  EXPECT_NE(run.Stderr().find("Status page: off (HEALTH_ENABLED is not true)\n"), std::string::npos)
      << run.Stderr();
}

// The joins of the real binary over a temporary share.
class JoinRun : public ::testing::Test {
 protected:
  std::unique_ptr<BinaryRunner> Process(std::optional<std::string> stdin_text = std::nullopt) {
    auto env = QuietEnv();
    env["NAS_OUTPUT_PATH"] = share_.path();
    env["PROCESS_OUTPUT_DIR"] = out_.path();
    return std::make_unique<BinaryRunner>(RunOptions{.args = {"-process", "-event", "ev"},
                                                     .work_dir = work_.path(),
                                                     .env = env,
                                                     .stdin_text = std::move(stdin_text)});
  }

  TempDir work_;
  TempDir share_;
  TempDir out_;
};

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(JoinRun, ASecondJoinReplacesTheFirstOne) {
  const auto& fixtures = FixtureSegments();
  for (int i = 0; i < 4; ++i) {
    WriteFile(share_.Join(fmt::format("ev/720p/media_{:04d}.ts", i)), fixtures[i]);
  }
  const std::string mp4 = out_.Join("ev/ev.mp4");
  ExitStatus first = Process()->Wait(120s);
  ASSERT_TRUE(first.Success()) << first.ToString();
  const ino_t before = Inode(mp4);
  ASSERT_NE(before, 0u);
  // Two more segments; and an answer on standard input that ffmpeg must
  // never read as the answer to a question of its own.
  for (int i = 4; i < 6; ++i) {
    WriteFile(share_.Join(fmt::format("ev/720p/media_{:04d}.ts", i)), fixtures[i]);
  }
  auto again = Process("n\n");
  ExitStatus second = again->Wait(120s);
  ASSERT_TRUE(second.Success()) << second.ToString() << "\n" << again->Stderr();
  EXPECT_NE(Inode(mp4), before);  // a new file renamed into place
  EXPECT_NEAR(DurationSeconds(mp4), 6.0, 0.5);
  EXPECT_EQ(again->Stderr().find("Overwrite?"), std::string::npos) << again->Stderr();
  std::vector<std::string> files = FilesIn(out_.Join("ev"));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"ev.mp4", "ev.txt"}));
}

// The processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

class JoinSignal : public JoinRun, public ::testing::WithParamInterface<int> {};

// ffmpeg reads a segment that never ends (a pipe nobody writes to) while the
// signal comes to the recorder's process alone, as a service manager sends it.
TEST_P(JoinSignal, StopsFFmpegAndLeavesNoFileBehind) {
  ASSERT_TRUE(utils::EnsureDir(share_.Join("ev/720p")).has_value());
  ASSERT_EQ(::mkfifo(share_.Join("ev/720p/media_0000.ts").c_str(), 0644), 0);
  WriteFile(share_.Join("ev/720p/media_0001.ts"), FixtureSegment(1));
  auto run = Process();
  std::vector<pid_t> ffmpeg;
  ASSERT_TRUE(Eventually([&] { return !(ffmpeg = ChildrenOf(run->pid())).empty(); }, 30s))
      << run->Stderr();
  ASSERT_TRUE(run->WaitForOutput("Running ffmpeg...", 10s)) << run->Stdout();

  const auto sent = Clock::now();
  ASSERT_TRUE(run->SendSignal(GetParam()));
  ExitStatus st = run->Wait(10s);
  EXPECT_LT(Clock::now() - sent, 10s);
  EXPECT_TRUE(st.exited && st.code == 1) << st.ToString() << "\n" << run->Stderr();
  EXPECT_NE(run->Stderr().find("Processing stopped by a signal: processing interrupted: ffmpeg "
                               "stopped, its part and list files removed, no MP4 written\n"),
            std::string::npos)
      << run->Stderr();
  for (pid_t child : ffmpeg) {
    EXPECT_TRUE(::kill(child, 0) != 0 && errno == ESRCH) << "process " << child << " is left";
  }
  EXPECT_EQ(FilesIn(out_.Join("ev")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, JoinSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace segmill::testing
