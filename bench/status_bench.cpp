// Throughput and tail latency of the status server, and the cost of one
// snapshot, with a registry as full as it gets: six variants and ten entries
// in each error list.
//
// The HTTP figures come from wrk (it must be on PATH) hammering the real
// server on 127.0.0.1 for a few seconds per case; they appear as the
// counters "req_per_s" and "p99_ms". Everything stays on this machine and
// each wrk run ends by itself.
//
//   build/bench/status_bench                      # all cases
//   build/bench/status_bench --benchmark_filter=Wrk
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pkg/health/server.h"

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

}  // namespace
}  // namespace segmill::health

BENCHMARK_MAIN();
