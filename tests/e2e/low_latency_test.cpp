// The binary recording a low-latency origin through its master playlist: the
// variant's playlist is reloaded once a segment with blocking requests, and
// no partial segment is fetched.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <fmt/format.h>

#include "pkg/archive/layout.h"
#include "pkg/utils/paths.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/binary_runner.h"
#include "tests/support/hls_origin.h"
#include "tests/support/ll_origin.h"
#include "tests/support/temp_dir.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

// Waits until a run of segments is on disk, stops the binary with SIGINT, then judges it by the
// requests the origin logged and by the binary's own log.
TEST(LowLatencyOrigin, TheBinaryBlocksOnceASegmentAndRecordsWholeSegmentsOnly) {
  HlsOrigin origin;
  origin.Start();
  origin.AddMaster("/master.m3u8", {{.uri = "ll/index.m3u8", .resolution = "640x360"}});
  LowLatencyOrigin ll(origin, "/ll/index.m3u8", LowLatencyStream{});
  const int64_t initial = LowLatencyStream{}.initial;

  TempDir work;
  auto env = QuietEnv();
  env["REFRESH_DELAY_SECONDS"] = "3";  // the timer that blocking replaces
  BinaryRunner record(RunOptions{.args = {"-url", origin.Url("/master.m3u8"), "-event", "ev"},
                                 .work_dir = work.path(),
                                 .env = env});
  const std::string folder = work.Join("data/ev/360p");
  // The wait below counts from 0 through this number, so were initial 4, files 0 to 7 would all
  // have to exist. A gap anywhere keeps the wait going until it times out.
  const int64_t last = initial + 3;
  const auto stored = [&](int64_t n) {
    return utils::PathExists(folder + "/" +
                             archive::SegmentFileName({0, static_cast<uint64_t>(n)}, ".ts"));
  };
  ASSERT_TRUE(Eventually(
      [&] {
        for (int64_t n = 0; n <= last; ++n) {
          if (!stored(n)) return false;
        }
        return true;
      },
      15s))
      << record.Stderr();
  record.SendSignal(SIGINT);
  const ExitStatus st = record.Wait(30s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << record.Stderr();

  // Counted only after the process has exited, so no further reload can arrive between the two
  // counters.
  int reloads = 0;
  int blocking = 0;
  for (const auto& r : origin.Requests()) {
    EXPECT_FALSE(LowLatencyOrigin::IsPart(r.path)) << r.target;
    if (r.path != "/ll/index.m3u8") continue;
    ++reloads;
    if (r.target.find("_HLS_msn=") != std::string::npos) ++blocking;
    // A reload may name a whole segment to wait for, but not a part of one, nor ask for a playlist
    // with older entries skipped.
    EXPECT_EQ(r.target.find("_HLS_part"), std::string::npos) << r.target;
    EXPECT_EQ(r.target.find("_HLS_skip"), std::string::npos) << r.target;
  }
  // The first load is plain; every later one blocks, about one a segment.
  EXPECT_EQ(blocking, reloads - 1);
  // Published is read after the run has ended, so it can only loosen the bound. With initial 4 and
  // 9 published, up to 9 - 4 + 3 = 8 reloads pass.
  EXPECT_LE(reloads, ll.Published(Clock::now()) - initial + 3);
  // The switch to blocking has to be logged once for the whole run, not once per reload.
  int said = 0;
  for (const auto& rec : Records(work.Join("data/logs/download.log"))) {
    if (rec["msg"] == "playlist reloads block until the next segment is out") {
      ++said;
      EXPECT_EQ(rec["resolution"], "360p");
    }
    EXPECT_NE(rec["msg"], "blocking playlist reloads not honoured, reloading on a timer");
  }
  EXPECT_EQ(said, 1);
}

}  // namespace
}  // namespace segmill::testing
