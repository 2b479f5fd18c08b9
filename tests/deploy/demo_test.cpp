// scripts/demo.sh, as a new user runs it, with a short recording: every
// segment reaches the share intact, the MP4 holds what was chosen, and
// nothing the script started outlives it.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/deploy/deploy_util.h"
#include "tests/support/binary_runner.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kEvent = "demo-test";

std::unique_ptr<BinaryRunner> StartDemo(const TempDir& work, int seconds) {
  return std::make_unique<BinaryRunner>(
      RunOptions{.binary = "/bin/bash",
                 .args = {RepoPath("scripts/demo.sh")},
                 .work_dir = work.path(),
                 .env = {{"DEMO_BINARY", SEGMILL_BINARY},
                         {"DEMO_SECONDS", std::to_string(seconds)},
                         {"DEMO_DIR", work.Join("demo")},
                         {"DEMO_EVENT", kEvent}}});
}

// Processes whose command line names `dir` or that work inside it: what the
// script left running.
std::vector<std::string> ProcessesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    std::error_code ec;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", ec).string();
    if (cmdline.find(dir) != std::string::npos || cwd.starts_with(dir)) {
      found.push_back(name + ": " + cmdline);
    }
  }
  return found;
}

double ProbeDuration(const std::string& path) {
  const CommandOutput out = RunCommand(
      "ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 " +
      ShellQuote(path));
  EXPECT_EQ(out.status, 0) << path << ": " << out.text;
  return out.status == 0 ? std::stod(out.text) : -1;
}

// seg_00042.ts (ffmpeg's) or seg_42.ts (the recorder's) -> 42
int64_t Sequence(const std::string& name) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(name, m, std::regex(R"(seg_(\d+)\.ts)"))) << name;
  return std::stoll(m[1]);
}

// Segment file names by rendition folder.
std::map<std::string, std::set<std::string>> Segments(const std::string& dir) {
  std::map<std::string, std::set<std::string>> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".ts") {
      out[entry.path().parent_path().filename()].insert(entry.path().filename());
    }
  }
  return out;
}

TEST(DemoTest, RecordsToTheShareAndJoinsWhatItChose) {
  TempDir work;
  auto demo = StartDemo(work, 12);
  const ExitStatus st = demo->Wait(280s);
  const std::string root = work.Join("demo");
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n"
                            << demo->Stdout() << demo->Stderr() << "\n"
                            << ReadFile(root + "/logs/" + kEvent + "-record.log");
  const std::string out = demo->Stdout();
  EXPECT_THAT(out, HasSubstr("Status page: http://127.0.0.1:"));
  EXPECT_THAT(out, HasSubstr("ffprobe duration: "));

  const std::string origin = root + "/origin/" + kEvent;
  const std::string share = root + "/share/" + kEvent;
  const auto published = Segments(origin);
  const auto on_share = Segments(share);
  ASSERT_EQ(published.size(), 3u);
  ASSERT_EQ(on_share.size(), 3u);
  for (const auto& [rendition, names] : published) {
    SCOPED_TRACE(rendition);
    // What ffmpeg still holds (the last window) is on the share byte for byte,
    // under the recorder's own name for its sequence number.
    for (const std::string& name : names) {
      const std::string stored = "seg_" + std::to_string(Sequence(name)) + ".ts";
      EXPECT_EQ(ReadFile(share + "/" + rendition + "/" + stored),
                ReadFile(origin + "/" + rendition + "/" + name))
          << name;
    }
    // And before it, every segment since the recording began, without a hole.
    const auto& shared = on_share.at(rendition);
    EXPECT_EQ(Sequence(*shared.rbegin()), Sequence(*names.rbegin()));
    EXPECT_EQ(static_cast<int64_t>(shared.size()),
              Sequence(*shared.rbegin()) - Sequence(*shared.begin()) + 1);
    EXPECT_GE(shared.size(), 5u);  // 12 s of 2 s segments, give or take the start
  }
  EXPECT_TRUE(Segments(root + "/data/" + kEvent).empty()) << "segments left locally";

  // The manifest names every segment on the share.
  std::set<std::pair<std::string, std::string>> manifest, expected;
  for (const auto& item : nlohmann::json::parse(ReadFile(root + "/data/" + kEvent + ".json"))) {
    manifest.emplace(item["seqNo"], item["resolution"]);
  }
  for (const auto& [rendition, names] : on_share) {
    for (const std::string& name : names) {
      expected.emplace(std::to_string(Sequence(name)), rendition);
    }
  }
  EXPECT_EQ(manifest, expected);

  // The MP4 lasts as long as the segments the joiner listed, one per sequence
  // number on the share.
  const std::string joined = root + "/out/" + kEvent + "/" + kEvent;
  std::set<int64_t> listed;
  double listed_seconds = 0;
  const std::string list = ReadFile(joined + ".txt");
  const std::regex entry(R"(file '([^']+)')");
  for (std::sregex_iterator it(list.begin(), list.end(), entry), end; it != end; ++it) {
    const fs::path path = (*it)[1].str();
    EXPECT_TRUE(listed.insert(Sequence(path.filename())).second) << path;
    listed_seconds += ProbeDuration(path);
  }
  std::set<int64_t> sequences;
  for (const auto& [rendition, names] : on_share) {
    for (const std::string& name : names) sequences.insert(Sequence(name));
  }
  EXPECT_EQ(listed, sequences);
  const double mp4_seconds = ProbeDuration(joined + ".mp4");
  EXPECT_NEAR(mp4_seconds, listed_seconds, 0.5 + 0.02 * listed_seconds);
  EXPECT_THAT(out, HasSubstr(joined + ".mp4"));

  EXPECT_THAT(ProcessesIn(root), ::testing::IsEmpty());
}

TEST(DemoTest, CtrlCStopsEverythingItStarted) {
  TempDir work;
  auto demo = StartDemo(work, 600);
  ASSERT_TRUE(demo->WaitForOutput("Status page:", 120s)) << demo->Stdout() << demo->Stderr();
  // The recorder has begun; Ctrl-C reaches the script (its children run in
  // sessions of their own, as they would from a terminal's process group).
  ASSERT_TRUE(demo->SendSignal(SIGINT));
  const ExitStatus st = demo->Wait(120s);
  EXPECT_TRUE(st.exited && st.code == 130) << st.ToString() << "\n" << demo->Stderr();
  // Each child ended on its signal within its bound (the recorder's is 45 s
  // with transfer on): the script never had to kill one, which it would say.
  EXPECT_EQ(demo->Stderr(), "");
  EXPECT_THAT(ProcessesIn(work.Join("demo")), ::testing::IsEmpty());
}

}  // namespace
}  // namespace segmill::testing
