// Transfer queue costs at the configured maximum of 100,000 waiting items:
// Add, and the state file's save and load.
//
// Console lines go to /dev/null so that the terminal does not set the pace;
// their formatting and writing are still part of what is measured.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/health/registry.h"
#include "pkg/logging/logging.h"
#include "pkg/nas/nas.h"
#include "pkg/transfer/queue.h"

namespace segmill::transfer {
namespace {

constexpr int64_t kMaxItems = 100'000;

struct Bench {
  Bench() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "segmill-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    share = std::make_shared<nas::NASService>(nas::NASConfig{.Path = dir + "/share"});
  }
  ~Bench() { std::filesystem::remove_all(dir); }

  std::shared_ptr<TransferQueue> Queue(int64_t workers, const std::string& state) {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logging::Logger logger(std::make_shared<logging::Sink>(fd, true), logging::Level::kInfo,
                           "transfer");
    return *NewTransferQueue({.WorkerCount = workers,
                              .PersistencePath = dir + "/" + state,
                              .MaxQueueSize = kMaxItems,
                              .BatchSize = 1000},
                             share, nullptr, logger, registry);
  }

  static TransferItem Item(int64_t i) {
    TransferItem item;
    item.ID = fmt::format("transfer_{}", i);
    item.SourcePath = fmt::format("/srv/segmill/data/event-2025/720p/segment_{:09}.ts", i);
    item.DestinationPath = fmt::format("event-2025/720p/segment_{:09}.ts", i);
    item.Resolution = "720p";
    // Scattered arrival order, as from several variants' timers.
    item.Timestamp = Time::FromUnixNanos(
        1'741'000'000'000'000'000 + ((i * 7919) % kMaxItems) * 1'000'000'000, 3600);
    item.FileSize = 1'500'000 + i;
    return item;
  }

  void Fill(TransferQueue& q) {
    for (int64_t i = 0; i < kMaxItems; ++i) {
      if (!q.Add(Item(i))) std::abort();
    }
  }

  std::string dir;
  std::shared_ptr<nas::NASService> share;
  health::Registry registry;
};

// Adding 100,000 items to an empty queue, up to its maximum.
void BM_AddUpToMax(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    state.PauseTiming();
    auto q = b.Queue(0, "add.json");
    state.ResumeTiming();
    b.Fill(*q);
    state.PauseTiming();
    q.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMaxItems);
}

void BM_SaveState(benchmark::State& state) {
  Bench b;
  auto q = b.Queue(0, "save.json");
  b.Fill(*q);
  for (auto _ : state) {
    if (!q->SaveState()) std::abort();
  }
  struct stat st {};
  ::stat((b.dir + "/save.json").c_str(), &st);
  state.counters["file_MB"] = static_cast<double>(st.st_size) / 1e6;
  state.SetItemsProcessed(state.iterations() * kMaxItems);
}

// Creating a queue from a saved state of 100,000 items.
void BM_LoadState(benchmark::State& state) {
  Bench b;
  {
    auto q = b.Queue(0, "load.json");
    b.Fill(*q);
    if (!q->SaveState()) std::abort();
  }
  for (auto _ : state) {
    auto q = b.Queue(0, "load.json");
    if (q->GetQueueSize() != kMaxItems) std::abort();
    state.PauseTiming();
    q.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMaxItems);
}

BENCHMARK(BM_AddUpToMax)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveState)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadState)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace segmill::transfer

int main(int argc, char** argv) {
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
