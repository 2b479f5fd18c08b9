// Can idle status clients starve the recorder? The real segmill records a
// live stream of three renditions from the test HLS origin on 127.0.0.1
// under a 1,024 open-files limit (soft and hard, so raising it cannot help),
// while this program holds 1,100 idle connections to its status port and
// asks for /healthz every 250 ms. At the end it compares every recorded
// segment with the origin's bytes.
//
//   build/bench/status_starvation_bench               # held: connect once and wait
//   MODE=redial build/bench/status_starvation_bench   # reconnect whatever the server closes
//
// Settings (environment): CONNECTIONS (1100), SEGMENTS per rendition (30),
// FD_LIMIT (1024), MODE (held or redial), SEGMILL (the binary to measure,
// build/segmill by default). Everything it starts it stops by pid.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/health/raw_http.h"
#include "tests/support/binary_runner.h"
#include "tests/support/hls_origin.h"
#include "tests/support/temp_dir.h"

namespace segmill::bench {
namespace {

using namespace std::chrono_literals;
using health::testing::Conn;
using Millis = std::chrono::duration<double, std::milli>;

long Setting(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

std::string Text(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// A port that was free a moment ago, for the recorder's status server.
uint16_t PickPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}

int OpenDescriptors(pid_t pid) {
  int n = 0;
  if (DIR* dir = opendir(fmt::format("/proc/{}/fd", pid).c_str())) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Counts occurrences of `needle` in `text`.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

int Run() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const long connections = Setting("CONNECTIONS", 1100);
  const long segments = Setting("SEGMENTS", 30);
  const long fd_limit = Setting("FD_LIMIT", 1024);
  const bool redial = Text("MODE", "held") == "redial";
  const std::string binary = Text("SEGMILL", SEGMILL_BINARY);

  // This program holds the idle connections, so it needs the descriptors.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &own);

  testing::HlsOrigin origin;
  origin.Start(4);
  const char* renditions[] = {"1080", "720", "360"};
  std::vector<testing::Variant> variants;
  for (int i = 0; i < 3; i++) {
    std::string r = renditions[i];
    variants.push_back({.uri = r + "/index.m3u8",
                        .bandwidth = 1'000'000 * (3 - i),
                        .resolution = r == "1080"  ? "1920x1080"
                                      : r == "720" ? "1280x720"
                                                   : "640x360"});
    origin.AddMedia("/live/" + r + "/index.m3u8", {.live = true,
                                                   .segment_duration = 1s,
                                                   .segments = segments,
                                                   .window = 6,
                                                   .fixture_offset = i});
  }
  origin.AddMaster("/live/master.m3u8", variants);

  const uint16_t port = PickPort();
  testing::TempDir work;
  testing::BinaryRunner run(
      {.binary = "/usr/bin/prlimit",
       .args = {fmt::format("--nofile={}:{}", fd_limit, fd_limit), "--", binary, "-url",
                origin.Url("/live/master.m3u8"), "-event", "ev"},
       .work_dir = work.path(),
       .env = {{"ENABLE_NAS_TRANSFER", "false"},
               {"HEALTH_ADDR", fmt::format("127.0.0.1:{}", port)},
               {"REFRESH_DELAY_SECONDS", "1"}}});
  const auto started = std::chrono::steady_clock::now();
  while (!health::testing::Fetch(port, "GET", "/healthz")) {
    if (!run.Running() || std::chrono::steady_clock::now() - started > 10s) {
      std::fprintf(stderr, "segmill did not start serving:\n%s", run.Stderr().c_str());
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }

  std::vector<Conn> idle;
  int refused = 0;
  for (long i = 0; i < connections; i++) {
    Conn c = Conn::Dial(port, 2s);
    if (!c.ok()) refused++;
    idle.push_back(std::move(c));
  }
  std::printf("holding %ld idle connections (%d refused at connect), mode %s\n", connections,
              refused, redial ? "redial" : "held");

  // A recorder starved of descriptors may never see the playlists close; it
  // is stopped once the stream has been over for a minute.
  const auto stop_at = started + std::chrono::seconds(segments) + 60s;
  bool interrupted = false;
  std::vector<double> probes;
  int probe_failures = 0;
  int probe_connect_failures = 0;
  int closed_by_server = 0;
  int peak_fds = 0;
  auto next_probe = std::chrono::steady_clock::now();
  while (run.Running()) {
    if (!interrupted && std::chrono::steady_clock::now() > stop_at) {
      interrupted = run.SendSignal(SIGINT);
      std::printf("still recording a minute after the stream ended: interrupted\n");
    }
    peak_fds = std::max(peak_fds, OpenDescriptors(run.pid()));
    // Which idle connections did the server close? (readable with nothing to
    // read means the end of the stream)
    std::vector<pollfd> fds;
    for (const Conn& c : idle) fds.push_back({c.ok() ? c.fd() : -1, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 0);
    for (size_t i = 0; i < idle.size(); i++) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      closed_by_server++;
      idle[i].Close();
      if (redial) idle[i] = Conn::Dial(port, 2s);
    }
    if (std::chrono::steady_clock::now() >= next_probe) {
      next_probe += 250ms;
      auto t0 = std::chrono::steady_clock::now();
      Conn probe = Conn::Dial(port, 2s);
      if (!probe.ok()) probe_connect_failures++;
      bool ok = probe.ok() && probe.Send(health::testing::RequestText("GET", "/healthz"));
      auto res = ok ? probe.Read() : std::nullopt;
      if (res && res->body == "ok") {
        probes.push_back(Millis(std::chrono::steady_clock::now() - t0).count());
      } else {
        probe_failures++;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  testing::ExitStatus exit = run.Wait(60s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  int lost = 0, wrong = 0;
  const char* folders[] = {"1080p", "720p", "360p"};
  for (int i = 0; i < 3; i++) {
    const std::string media = fmt::format("/live/{}/index.m3u8", renditions[i]);
    for (long seq = 0; seq < segments; seq++) {
      std::string path = work.Join(fmt::format("data/ev/{}/seg_{}.ts", folders[i], seq));
      std::string bytes = testing::ReadFile(path);
      if (bytes.empty()) {
        lost++;
      } else if (bytes != origin.SegmentBytes(media, seq)) {
        wrong++;
      }
    }
  }
  const std::string err = run.Stderr();
  std::printf("segmill %s after %.1f s\n", exit.ToString().c_str(), seconds);
  std::printf(
      "segments: %ld published, %d lost, %d differing; %d failure lines, %d 'too many open "
      "files'\n",
      3 * segments, lost, wrong, Count(err, "failed to download segment"),
      Count(err, "many open files"));
  std::printf(
      "/healthz: %zu answered, %d failed (%d at connect); p50 %.2f ms, p99 %.2f ms, max "
      "%.2f ms\n",
      probes.size(), probe_failures, probe_connect_failures, Percentile(probes, 0.5),
      Percentile(probes, 0.99), Percentile(probes, 1.0));
  std::printf("idle connections closed by the server: %d; segmill's peak open descriptors: %d\n",
              closed_by_server, peak_fds);
  return 0;
}

}  // namespace
}  // namespace segmill::bench

int main() { return segmill::bench::Run(); }
