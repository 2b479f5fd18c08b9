// A live HLS origin for the soak and comparison scripts: the test origin of
// tests/support serving a master playlist and N live renditions of short,
// real MPEG-TS segments on 127.0.0.1, until SIGINT or SIGTERM.
//
// Usage: live_origin [variants] [segment_ms] [window] [segments]
//   variants    renditions (default 6), at /v<i>/index.m3u8, master /master.m3u8
//   segment_ms  duration of a segment and publishing period (default 200)
//   window      segments listed at once (default 10)
//   segments    segments after which each playlist ends; 0: never (default 0)
// Prints "port <n>" on standard output once it serves.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/hls_origin.h"

int main(int argc, char** argv) {
  using segmill::testing::HlsOrigin;
  auto arg = [&](int i, long fallback) {
    return argc > i ? std::strtol(argv[i], nullptr, 10) : fallback;
  };
  const long variants = arg(1, 6);
  const long segment_ms = arg(2, 200);
  const long window = arg(3, 10);
  const long segments = arg(4, 0);
  if (variants < 1 || segment_ms < 1 || window < 1 || segments < 0) {
    std::fprintf(stderr, "usage: live_origin [variants] [segment_ms] [window] [segments]\n");
    return 2;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  HlsOrigin origin;
  std::vector<segmill::testing::Variant> master;
  for (long i = 0; i < variants; ++i) {
    const std::string path = "/v" + std::to_string(i) + "/index.m3u8";
    long height = 1080 - 120 * i;
    master.push_back(
        {.uri = path.substr(1),
         .bandwidth = 6'000'000 - 500'000 * i,
         .resolution = std::to_string(height * 16 / 9) + "x" + std::to_string(height)});
    origin.AddMedia(path, {.live = true,
                           .segment_duration = std::chrono::milliseconds(segment_ms),
                           .segments = segments,
                           .window = window,
                           .fixture_offset = i});
  }
  origin.AddMaster("/master.m3u8", master);
  origin.Start();
  std::printf("port %u\n", origin.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  origin.Stop();
  return 0;
}
