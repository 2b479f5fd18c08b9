// Recording and joining with the real binary: segments whose URIs differ only
// in their query, and byte ranges of one resource, each get a file of their
// own and are joined once each, in order. And a run stops promptly on a
// signal whatever the playlist holds.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_util.h"
#include "tests/support/hls_origin.h"
#include "tests/support/media.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSegments = 5;

// The value of `name` in the query of a request target ("/q/chunk.ts?n=3").
std::string QueryValue(const std::string& target, const std::string& name) {
  size_t at = target.find(name + "=");
  if (at == std::string::npos) return "";
  size_t end = target.find('&', at);
  return target.substr(at + name.size() + 1,
                       end == std::string::npos ? end : end - at - 1 - name.size());
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { origin_.Start(); }

  std::map<std::string, std::string> Env() {
    auto env = QuietEnv();
    // No transfer: the joiner reads the local recording as its share.
    env["NAS_OUTPUT_PATH"] = work_.Join("data");
    env["PROCESS_OUTPUT_DIR"] = work_.Join("out");
    return env;
  }

  void RecordAndJoin(const std::string& playlist_path) {
    origin_.AddRoute("/master.m3u8", Reply::Text(200,
                                                 "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,"
                                                 "RESOLUTION=640x360\n" +
                                                     playlist_path.substr(1) + "\n"));
    BinaryRunner record(RunOptions{.args = {"-url", origin_.Url("/master.m3u8"), "-event", "ev"},
                                   .work_dir = work_.path(),
                                   .env = Env()});
    ExitStatus st = record.Wait(120s);
    ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << record.Stderr();
    BinaryRunner join(
        RunOptions{.args = {"-process", "-event", "ev"}, .work_dir = work_.path(), .env = Env()});
    st = join.Wait(120s);
    ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << join.Stderr() << join.Stdout();
  }

  // The concat list names `names` in this order, each holding fixture i.
  void ExpectJoined(const std::vector<std::string>& names) {
    std::string want;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string path = work_.Join("data/ev/360p/" + names[i]);
      want += "file '" + path + "'\n";
      EXPECT_EQ(ReadFile(path), FixtureSegments()[i]) << path;
    }
    EXPECT_EQ(ReadFile(work_.Join("out/ev/ev.txt")), want);
    EXPECT_NEAR(DurationSeconds(work_.Join("out/ev/ev.mp4")),
                static_cast<double>(names.size()) * kFixtureSegmentDuration.count(), 0.5);
  }

  HlsOrigin origin_;
  TempDir work_;
};

TEST_F(RoundTrip, UrisThatDifferOnlyInTheirQuery) {
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  for (int i = 0; i < kSegments; ++i) playlist += fmt::format("#EXTINF:1,\nchunk.ts?n={}\n", i);
  playlist += "#EXT-X-ENDLIST\n";
  origin_.AddRoute("/q/index.m3u8", Reply::Text(200, playlist));
  origin_.AddHandler("/q/chunk.ts", [](const RequestRecord& r) {
    return Reply::Text(200, FixtureSegment(std::stoi(QueryValue(r.target, "n"))));
  });
  RecordAndJoin("/q/index.m3u8");
  std::vector<std::string> names;
  for (int i = 0; i < kSegments; ++i) names.push_back(fmt::format("seg_{}.ts", i));
  ExpectJoined(names);
}

TEST_F(RoundTrip, ByteRangesOfOneResource) {
  std::string whole;
  std::string playlist = "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n";
  for (int i = 0; i < kSegments; ++i) {
    const std::string& seg = FixtureSegments()[i];
    playlist +=
        fmt::format("#EXTINF:1,\n#EXT-X-BYTERANGE:{}@{}\nmain.ts\n", seg.size(), whole.size());
    whole += seg;
  }
  playlist += "#EXT-X-ENDLIST\n";
  origin_.AddRoute("/b/index.m3u8", Reply::Text(200, playlist));
  origin_.AddHandler("/b/main.ts", [whole](const RequestRecord& r) {
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (std::sscanf(r.Header("Range").c_str(), "bytes=%llu-%llu", &first, &last) != 2) {
      return Reply::Text(200, whole);
    }
    return Reply::Text(206, whole.substr(first, last - first + 1));
  });
  RecordAndJoin("/b/index.m3u8");
  std::vector<std::string> names;
  for (int i = 0; i < kSegments; ++i) names.push_back(fmt::format("seg_{}.ts", i));
  ExpectJoined(names);
  // Each range was asked for on its own, never the whole resource.
  for (const RequestRecord& r : origin_.Requests()) {
    if (r.path == "/b/main.ts") {
      EXPECT_TRUE(r.Header("Range").starts_with("bytes=")) << r.target;
    }
  }
}

// A live window of 40,000 segments on an origin that takes seconds per
// segment: a signal ends the run within 10 s, manifest written.
TEST(StopBound, LongLivePlaylistOnASlowOrigin) {
  HlsOrigin origin;
  origin.Start();
  constexpr int kListed = 40000;
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n";
  for (int i = 1; i <= kListed; ++i) playlist += fmt::format("#EXTINF:2,\nseg.ts?n={}\n", i);
  origin.AddRoute("/live/index.m3u8", Reply::Text(200, playlist));
  origin.AddRoute("/live/seg.ts", Reply::Text(200, FixtureSegment(0)));
  origin.AddFault("/live/seg.ts", Fault::Delay(3s));
  TempDir work;
  BinaryRunner run(RunOptions{.args = {"-url", origin.Url("/live/index.m3u8"), "-event", "ev"},
                              .work_dir = work.path(),
                              .env = QuietEnv()});
  ASSERT_TRUE(origin.WaitForRequests("/live/seg.ts", 4, 60s)) << run.Stderr();
  const auto signalled = Clock::now();
  ASSERT_TRUE(run.SendSignal(SIGINT));
  ExitStatus st = run.Wait(60s);
  const auto took = Clock::now() - signalled;
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run.Stderr();
  EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms";
  EXPECT_NE(run.Stderr().find("Manifest written."), std::string::npos);
  EXPECT_LE(origin.RequestCount("/live/seg.ts"), 8);  // nothing handed out after the signal
}

}  // namespace
}  // namespace segmill::testing
