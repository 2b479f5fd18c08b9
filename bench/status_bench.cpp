// Throughput and tail latency of the status server, and the cost of one
// snapshot, with a registry as full as it gets: six variants and ten entries
// in each error list.
//
// The HTTP figures come from wrk (it must be on PATH) hammering the real
// server on 127.0.0.1 for a few seconds per case; they appear as the
// counters "req_per_s" and "p99_ms". Everything stays on this machine and
// each wrk run ends by itself.
//
// BM_HealthzWhileStatusIsSlow: ten clients ask for /status without pause
// while the transfer figures are slow to get, and a probe asks for /healthz
// every 50 ms; a poller meanwhile reports a segment every 5 ms. The target:
// every /healthz within 100 ms and no report held up.
//
//   build/bench/status_bench                      # all cases
//   build/bench/status_bench --benchmark_filter=Wrk
//   build/bench/status_bench --benchmark_filter=Slow 2>/dev/null
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/health/server.h"
#include "pkg/transfer/queue.h"
#include "tests/health/raw_http.h"

extern char** environ;

namespace segmill::health {
namespace {

class Stats : public StatsProvider {
 public:
  TransferStats GetStats() override { return {152000, 151870, 12, 118, 318'767'104'000}; }
};

Registry& FullRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry();
    for (const char* res : {"1080p", "720p", "540p", "480p", "360p", "240p"}) {
      r->RecordVariantStarted(res, 3'000'000);
      for (int i = 0; i < 100; i++) r->RecordSegmentDownloaded(res);
    }
    for (int i = 0; i < 10; i++) {
      r->RecordSegmentFailed("720p", Error("Get \"https://cdn.example/seg_" + std::to_string(i) +
                                           ".ts\": context deadline exceeded"));
      r->RecordTransferError("/data/final/720p/seg_" + std::to_string(i) + ".ts",
                             Error("copy to NAS timed out after 30s"));
      r->RecordProcessingError(Error("ffmpeg exited with status 1: <stream> & more"));
    }
    r->AttachTransfer(
        std::make_shared<Stats>(), [] { return int64_t{118}; }, [] { return int64_t{40}; },
        [] { return true; });
    r->RecordProcessingStageChange("scanning", "final");
    r->RecordProcessingSegmentsFound(4321);
    return r;
  }();
  return *registry;
}

void BM_SnapshotToJSON(benchmark::State& state) {
  Registry& registry = FullRegistry();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = ToJSON(registry.TakeSnapshot());
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotToJSON);

// Runs wrk and returns its report, or an empty text when it could not run.
std::string RunWrk(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "wrk", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string report;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report.clear();
  }
  close(out[0]);
  return report;
}

double ToMillis(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;  // ms
}

// Args: path index (0 /status, 1 /healthz), connections.
void BM_Wrk(benchmark::State& state) {
  static const char* const kPaths[] = {"/status", "/healthz"};
  const std::string path = kPaths[state.range(0)];
  const int connections = static_cast<int>(state.range(1));
  state.SetLabel(path + " c" + std::to_string(connections));

  auto server =
      Start(Context::Background(), config::HealthConfig{true, "127.0.0.1:0"}, FullRegistry());
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->Port()) + path;
  std::string report;
  for (auto _ : state) {
    report = RunWrk({"wrk", "-t2", "-c" + std::to_string(connections), "-d5s", "--timeout", "2s",
                     "--latency", url});
  }
  (void)(*server)->Shutdown(kShutdownTimeout);
  if (report.empty()) {
    state.SkipWithError("wrk did not run (is it installed?)");
    return;
  }
  std::smatch m;
  if (std::regex_search(report, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    state.counters["req_per_s"] = std::stod(m[1]);
  }
  if (std::regex_search(report, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)"))) {
    state.counters["p99_ms"] = ToMillis(std::stod(m[1]), m[2]);
  }
  if (std::regex_search(report, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) {
    state.counters["non_2xx"] = std::stod(m[1]);
  }
  if (std::regex_search(report, m, std::regex(R"(Socket errors:[^\n]*)"))) {
    state.SetLabel(path + " c" + std::to_string(connections) + " " + m[0].str());
  }
}
BENCHMARK(BM_Wrk)
    ->ArgsProduct({{0, 1}, {10, 50}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

using Millis = std::chrono::duration<double, std::milli>;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// A transfer queue as it was before its save moved out of its lock: every
// question waits while a 100,000-item state file is encoded and flushed
// (about 0.4 s, measured).
class LockedDuringSave : public StatsProvider {
 public:
  TransferStats GetStats() override {
    std::lock_guard lock(mu_);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return {100000, 0, 0, 100000, 0};
  }

 private:
  std::mutex mu_;
};

// The real queue with 100,000 waiting items, saving its state in a loop the
// way the 30 s save does, attached to the registry as the transfer service
// attaches it.
class RealQueue {
 public:
  explicit RealQueue(Registry& registry) {
    dir_ = std::filesystem::temp_directory_path() /
           ("segmill-status-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "share");
    auto nas = nas::OpenNASService({.Path = (dir_ / "share").string()});
    logging::Logger quiet(std::make_shared<logging::Sink>(2, false), logging::Level::kError,
                          "bench");
    auto queue =
        transfer::NewTransferQueue({.WorkerCount = 0,
                                    .PersistencePath = (dir_ / "queue_state.json").string(),
                                    .MaxQueueSize = 200000},
                                   nas ? *nas : nullptr, nullptr, quiet, registry);
    if (!queue) return;
    queue_ = *queue;
    for (int i = 0; i < 100000; i++) {
      std::string name = "seg_" + std::to_string(i) + ".ts";
      transfer::TransferItem item;
      item.ID = name;
      item.SourcePath = "/data/final/720p/" + name;
      item.DestinationPath = "final/720p/" + name;
      item.Resolution = "720p";
      item.Timestamp = Time::FromUnixNanos(int64_t{i} * 1'000'000'000);
      item.FileSize = 1'000'000;
      (void)queue_->Add(item);
    }
    auto q = queue_;
    registry.AttachTransfer(
        q->Stats(), [q] { return q->GetQueueSize(); }, [] { return int64_t{0}; },
        [] { return true; });
    saver_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto t0 = std::chrono::steady_clock::now();
        (void)queue_->SaveState();
        save_ms_.push_back(Millis(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  ~RealQueue() {
    saver_ = {};
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool ok() const { return queue_ != nullptr; }
  // Only after the saver stopped.
  double MedianSaveMs() {
    saver_ = {};
    return Percentile(save_ms_, 0.5);
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<transfer::TransferQueue> queue_;
  std::vector<double> save_ms_;
  std::jthread saver_;
};

// Arg: 0 a provider that holds its lock 400 ms per question, 1 the real
// queue with 100,000 items saving in a loop.
void BM_HealthzWhileStatusIsSlow(benchmark::State& state) {
  constexpr int kStatusClients = 10;
  constexpr auto kRun = std::chrono::seconds(5);
  Registry registry;
  registry.RecordVariantStarted("720p", 3'000'000);
  std::unique_ptr<RealQueue> real;
  if (state.range(0) == 0) {
    registry.AttachTransfer(std::make_shared<LockedDuringSave>(), nullptr, nullptr, nullptr);
    state.SetLabel("provider holding its lock 400 ms");
  } else {
    real = std::make_unique<RealQueue>(registry);
    if (!real->ok()) {
      state.SkipWithError("the transfer queue could not be made");
      return;
    }
    state.SetLabel("real queue, 100000 items, saving in a loop");
  }
  auto server = Start(Context::Background(), config::HealthConfig{true, "127.0.0.1:0"}, registry);
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  const uint16_t port = (*server)->Port();

  std::vector<double> healthz, status, record;
  int healthz_failed = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::thread> clients;
    for (int i = 0; i < kStatusClients; i++) {
      clients.emplace_back([&] {
        while (!stop.load()) {
          auto t0 = std::chrono::steady_clock::now();
          auto res = testing::Fetch(port, "GET", "/status");
          double ms = Millis(std::chrono::steady_clock::now() - t0).count();
          std::lock_guard lock(mu);
          if (res && res->status == 200) status.push_back(ms);
        }
      });
    }
    std::thread poller([&] {
      while (!stop.load()) {
        auto t0 = std::chrono::steady_clock::now();
        registry.RecordSegmentDownloaded("720p", 1'000'000);
        double ms = Millis(std::chrono::steady_clock::now() - t0).count();
        {
          std::lock_guard lock(mu);
          record.push_back(ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto until = std::chrono::steady_clock::now() + kRun;
    while (std::chrono::steady_clock::now() < until) {
      auto t0 = std::chrono::steady_clock::now();
      auto res = testing::Fetch(port, "GET", "/healthz");
      double ms = Millis(std::chrono::steady_clock::now() - t0).count();
      if (res && res->body == "ok") {
        healthz.push_back(ms);
      } else {
        healthz_failed++;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop.store(true);
    for (auto& c : clients) c.join();
    poller.join();
  }
  (void)(*server)->Shutdown(kShutdownTimeout);
  state.counters["healthz_p50_ms"] = Percentile(healthz, 0.5);
  state.counters["healthz_p99_ms"] = Percentile(healthz, 0.99);
  state.counters["healthz_max_ms"] = Percentile(healthz, 1.0);
  state.counters["healthz_over_100ms"] = static_cast<double>(
      std::count_if(healthz.begin(), healthz.end(), [](double ms) { return ms > 100; }) +
      healthz_failed);
  state.counters["healthz_probes"] = static_cast<double>(healthz.size() + healthz_failed);
  state.counters["status_answers"] = static_cast<double>(status.size());
  state.counters["status_p50_ms"] = Percentile(status, 0.5);
  state.counters["record_max_ms"] = Percentile(record, 1.0);
  if (real) state.counters["save_p50_ms"] = real->MedianSaveMs();
}
BENCHMARK(BM_HealthzWhileStatusIsSlow)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace segmill::health

BENCHMARK_MAIN();
