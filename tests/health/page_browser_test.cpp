// The status page in real headless Chromium, against the real server.
//
// The browser side lives in tests/browser/page.test.mjs (Node with
// playwright-core driving the system's Chromium). This test fills a registry
// with a realistic recording, serves it, and runs that script with the URL.
// The script asks for the server to be stopped and started again (to see the
// connection banner come and go) by writing "@@ stop" / "@@ start" lines; the
// answers go back on its stdin. Its exit status is the verdict.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/health/server.h"

extern char** environ;

namespace segmill::health {
namespace {

using namespace std::chrono_literals;

const std::string kBrowserDir = std::string(SEGMILL_SOURCE_DIR) + "/tests/browser";
constexpr auto kRunLimit = 180s;

class FixedStats : public StatsProvider {
 public:
  TransferStats GetStats() override { return {1520, 1490, 3, 27, 3758096384}; }  // 3.5 GiB
};

// The registry's clock, moved by hand: the history is of minutes, and the
// page's charts are drawn from ninety of them filled in an instant.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> seconds =
      std::make_shared<std::atomic<int64_t>>(int64_t{1'741'010'400});  // a whole minute
  WallClock Read() const {
    return [s = seconds] { return Time::FromUnixNanos(s->load() * 1'000'000'000); };
  }
  void Minute(int m) const { seconds->store(int64_t{1'741'010'400} + m * 60 + 30); }
};

// What a recording an hour and a half in looks like: six renditions, one of
// them stopped, a few failures, missed segments and a restart, transfer under
// way with an outage of the share behind it, and a processing job running.
void FillRealistic(Registry& r, const FakeClock& clock) {
  r.RecordRun("recording", "spring-final-2025");
  const std::pair<const char*, uint32_t> variants[] = {
      {"1080p", 6'000'000}, {"720p", 3'000'000}, {"540p", 2'000'000},
      {"480p", 1'400'000},  {"360p", 800'000},   {"240p", 400'000},
  };
  for (auto [res, bandwidth] : variants) r.RecordVariantStarted(res, bandwidth);
  r.AttachTransfer(
      std::make_shared<FixedStats>(), [] { return int64_t{27}; }, [] { return int64_t{12}; },
      [] { return true; });
  constexpr int kMinutes = 90;
  for (int m = 0; m < kMinutes; ++m) {
    clock.Minute(m);
    int k = 0;
    for (auto [res, bandwidth] : variants) {
      ++k;
      if (std::string_view(res) == "240p" && m >= 75) continue;  // stopped
      // Two-second segments; the origin stalled a while at minutes 40-42.
      int segments = (m >= 40 && m <= 42) ? 18 + k : 30;
      for (int i = 0; i < segments; i++) r.RecordSegmentDownloaded(res, bandwidth / 4);
    }
    // The share went away for a quarter of an hour: the backlog grows, then drains.
    const bool down = m >= 50 && m < 65;
    const int64_t backlog =
        down ? (m - 49) * 176 : (m >= 65 ? std::max<int64_t>(4, 2640 - (m - 64) * 600) : 4);
    r.RecordTransferBacklog(backlog);
    if (!down) {
      const int files = backlog > 4 ? 600 : 176;
      for (int i = 0; i < files; i++) r.RecordFileMoved(1'100'000);
    }
  }
  clock.Minute(41);
  r.RecordGap("720p", 1187, 1187);
  r.RecordGap("720p", 1300, 1302);
  clock.Minute(42);
  r.RecordGap("480p", 1041, 1046);
  clock.Minute(58);
  r.RecordGapSegment("360p");
  clock.Minute(66);
  r.RecordRestart("1080p", 1);
  clock.Minute(kMinutes - 1);
  r.RecordSegmentFailed("480p", Error("Get \"seg_1187.ts\": context deadline exceeded"));
  r.RecordPlaylistError("240p",
                        Error("GET https://cdn.example.com/live/240p/index.m3u8: 404 Not Found"));
  r.RecordVariantStopped("240p");
  r.RecordSegmentFailed("720p", Error("origin answered <b>503 Service Unavailable</b> & closed"));
  // 1080p is 4 s behind live in a 30 s window; 720p's newest left its window.
  r.RecordLiveEdge("1080p", std::chrono::steady_clock::now() - std::chrono::seconds(4), 30);
  r.RecordLiveEdge("720p", std::chrono::steady_clock::now() - std::chrono::seconds(50), 30);
  r.RecordTransferError("data/spring-final-2025/720p/seg_1201.ts",
                        Error("copy to NAS timed out after 30s"));
  r.RecordTransferError("data/spring-final-2025/1080p/seg_1201.ts",
                        Error("size mismatch: 2097152 != 1048576"));

  r.RecordProcessingStageChange("scanning", "spring-final-2025");
  r.RecordProcessingSegmentsFound(1432);
  r.RecordProcessingStageChange("running", "");
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string FindOnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (Executable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

// The node process with pipes on its stdin and stdout, in a process group of
// its own so that the browser it launched goes with it if it must be killed.
class NodeScript {
 public:
  NodeScript(const std::string& node, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(node.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, node.c_str(), &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~NodeScript() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
  }
  NodeScript(const NodeScript&) = delete;
  NodeScript& operator=(const NodeScript&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line from its stdout; nullopt at end of stream or past `deadline`.
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(from_child_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  void Reply(const std::string& line) {
    std::string text = line + "\n";
    (void)!write(to_child_, text.data(), text.size());
  }

  // Its exit code once it ended by itself, or -1 after killing it at the deadline.
  int Wait(std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;  // the destructor kills it
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

TEST(StatusPageBrowser, RendersPollsAndRecovers) {
  if (!std::filesystem::exists(kBrowserDir + "/node_modules/playwright-core")) {
    GTEST_SKIP() << "browser test dependencies missing: run npm ci in tests/browser";
  }
  // With the dependencies installed, a missing node or browser is a broken
  // setup, not a reason to skip.
  const std::string node = FindOnPath("node");
  ASSERT_FALSE(node.empty()) << "node is not on PATH";

  FakeClock clock;
  Registry registry(clock.Read());
  FillRealistic(registry, clock);
  auto started = Start(Context::Background(), config::HealthConfig{true, "127.0.0.1:0"}, registry);
  ASSERT_TRUE(started) << started.error().Message();
  std::unique_ptr<Server> server = std::move(*started);
  const uint16_t port = server->Port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  NodeScript script(node, {kBrowserDir + "/page.test.mjs", "http://" + addr + "/"});
  ASSERT_TRUE(script.started());
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (auto line = script.ReadLine(deadline)) {
    if (line == "@@ stop") {
      if (server) (void)server->Shutdown(kShutdownTimeout);
      server.reset();
      script.Reply("ok");
    } else if (line == "@@ start") {
      // Same port, so the open page finds it again.
      auto again = Start(Context::Background(), config::HealthConfig{true, addr}, registry);
      if (again) server = std::move(*again);
      script.Reply(again ? "ok" : again.error().Message());
    } else {
      std::cerr << "[page] " << *line << "\n";
    }
  }
  int code = script.Wait(deadline);
  EXPECT_EQ(code, 0) << (code < 0 ? "the browser test did not finish in time"
                                  : "the browser test failed; see its output above");
}

}  // namespace
}  // namespace segmill::health
