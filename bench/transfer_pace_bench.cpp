// Whether transfer keeps pace with recording, with a local folder as the share
// and the production settings (2 workers, 5 s settling delay, clean-up on).
//
//   backlog: 500 small segment files (100 KiB) queued at once; files moved per
//            second until the last one is on the share. Target: >= 50 files/s.
//   record:  a recorder writes 6 variants of 2 s segments (hidden name, then a
//            rename into place, as segmill does) for RECORD_SECONDS (60); the
//            real watcher, queue and clean-up move them. Reported: the largest
//            backlog seen, and how long after the last segment the queue was
//            empty and every file on the share. Target: within one settling
//            delay (plus the last copy).
//
// Runs in BENCH_TMP (default: the system's temporary folder). Console lines
// go to /dev/null; results are printed on standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/health/registry.h"
#include "pkg/logging/logging.h"
#include "pkg/nas/nas.h"
#include "pkg/transfer/queue.h"
#include "pkg/transfer/service.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {
namespace {

using namespace std::chrono_literals;

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

logging::Logger NullLogger() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return logging::Logger(std::make_shared<logging::Sink>(fd, true), logging::Level::kInfo,
                         "transfer");
}

void WriteBytes(const std::string& path, size_t size) {
  static const std::string kBlock(64 * 1024, '\x47');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    size_t n = std::min(kBlock.size(), size - done);
    if (::write(fd, kBlock.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  ::close(fd);
}

struct Scratch {
  Scratch() {
    const char* base = std::getenv("BENCH_TMP");
    std::string tmpl =
        (std::filesystem::path(base != nullptr ? base
                                               : std::filesystem::temp_directory_path().string()) /
         "segmill-pace-XXXXXX")
            .string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string dir;
};

void Backlog() {
  constexpr int kFiles = 500;
  constexpr size_t kSize = 100 * 1024;
  Scratch s;
  health::Registry registry;
  std::filesystem::create_directories(s.dir + "/local/ev/720p");
  auto share = std::make_shared<nas::NASService>(
      nas::NASConfig{.Path = s.dir + "/share", .Timeout = 30s, .VerifySize = true});
  auto queue = *NewTransferQueue({.WorkerCount = 2,
                                  .PersistencePath = s.dir + "/transfer_queue.json",
                                  .MaxQueueSize = 100000,
                                  .BatchSize = 1000},
                                 share, nullptr, NullLogger(), registry);
  for (int i = 0; i < kFiles; ++i) {
    std::string name = fmt::format("seg_{}.ts", i);
    std::string src = s.dir + "/local/ev/720p/" + name;
    WriteBytes(src, kSize);
    TransferItem item;
    item.SourcePath = src;
    item.DestinationPath = "ev/720p/" + name;
    item.Timestamp = Time::Now();
    item.FileSize = kSize;
    if (!queue->Add(item)) std::abort();
  }
  auto run = WithCancel(Context::Background());
  auto start = Clock::now();
  std::thread t([&] { (void)queue->ProcessQueue(run.ctx); });
  while (queue->GetStats().Completed < kFiles) std::this_thread::sleep_for(1ms);
  auto took = Clock::now() - start;
  run.cancel();
  t.join();
  double rate = kFiles / Seconds(took);
  std::printf("backlog: %d files of %zu KiB, 2 workers: %.2f s, %.0f files/s (target >= 50): %s\n",
              kFiles, kSize / 1024, Seconds(took), rate, rate >= 50 ? "pass" : "fail");
}

void Record() {
  const char* env = std::getenv("RECORD_SECONDS");
  const int seconds = env != nullptr ? std::atoi(env) : 60;
  constexpr Duration kSegment = 2s;
  // Segment sizes of six variants, about 0.6 to 8 Mbit/s.
  const std::vector<std::pair<std::string, size_t>> variants = {
      {"240p", 150'000},   {"360p", 300'000},    {"480p", 500'000},
      {"720p", 1'000'000}, {"1080p", 1'500'000}, {"1440p", 2'000'000}};
  Scratch s;
  health::Registry registry;
  config::Config cfg;
  cfg.Paths.LocalOutput = s.dir + "/local";
  cfg.Paths.PersistenceFile = s.dir + "/transfer_queue.json";
  cfg.NAS.OutputPath = s.dir + "/share";
  ::mkdir(cfg.NAS.OutputPath.c_str(), 0755);  // a share's root is never made
  auto svc = NewTransferService(cfg, cfg.NAS.OutputPath, "ev", NullLogger(), registry);
  if (!svc) std::abort();
  (*svc)->WatchEventFolder();
  auto run = WithCancel(Context::Background());
  std::thread service([&] { (void)(*svc)->Start(run.ctx); });

  std::atomic<int64_t> max_backlog{0};
  std::atomic<bool> recording{true};
  std::thread sampler([&] {
    while (recording.load()) {
      auto st = (*svc)->Queue().GetStats();
      int64_t backlog = st.Added - st.Completed - st.Failed;
      if (backlog > max_backlog.load()) max_backlog.store(backlog);
      std::this_thread::sleep_for(50ms);
    }
  });

  const int segments = seconds / 2;
  auto next = Clock::now();
  for (int seq = 0; seq < segments; ++seq) {
    std::this_thread::sleep_until(next);
    for (const auto& [res, size] : variants) {
      std::string dir = cfg.Paths.LocalOutput + "/ev/" + res;
      std::filesystem::create_directories(dir);
      std::string tmp = fmt::format("{}/.seg_{}.ts.part", dir, seq);
      WriteBytes(tmp, size);
      std::rename(tmp.c_str(), fmt::format("{}/seg_{}.ts", dir, seq).c_str());
    }
    next += kSegment;
  }
  const auto ended = Clock::now();
  const int64_t total = static_cast<int64_t>(segments * variants.size());
  std::optional<Duration> empty_after;
  while ((*svc)->Queue().GetStats().Completed < total && Clock::now() - ended < 120s) {
    if (!empty_after && (*svc)->Queue().GetQueueSize() == 0 &&
        (*svc)->Queue().GetStats().Added == total) {
      empty_after = Clock::now() - ended;
    }
    std::this_thread::sleep_for(5ms);
  }
  const Duration all_after = Clock::now() - ended;
  // The last items can leave the heap and be copied between two looks.
  if (!empty_after) empty_after = all_after;
  recording.store(false);
  sampler.join();
  run.cancel();
  service.join();
  auto st = (*svc)->Queue().GetStats();
  double settle = Seconds(cfg.Transfer.FileSettlingDelay);
  std::printf(
      "record: 6 variants x %d segments of 2 s (%ld files): completed %ld, failed %ld, "
      "largest backlog %ld files\n",
      segments, static_cast<long>(total), static_cast<long>(st.Completed),
      static_cast<long>(st.Failed), static_cast<long>(max_backlog.load()));
  std::printf(
      "record: after the last segment, queue empty at %.2f s, every file on the share at %.2f s "
      "(settling delay %.0f s): %s\n",
      Seconds(*empty_after), Seconds(all_after), settle,
      st.Completed == total && Seconds(all_after) <= settle + 1.0 ? "pass" : "fail");
}

}  // namespace
}  // namespace segmill::transfer

int main(int argc, char** argv) {
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 2);
  std::string which = argc > 1 ? argv[1] : "all";
  if (which == "all" || which == "backlog") segmill::transfer::Backlog();
  if (which == "all" || which == "record") segmill::transfer::Record();
  return 0;
}
