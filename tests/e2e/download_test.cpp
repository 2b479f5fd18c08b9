/*
 * Runs the real binary against a scripted HLS origin and judges each run by its exit status, its
 * standard error, its JSON log and the files in its work folder. A test first tells the origin
 * what to serve, then starts the binary, which may ask for a playlist at once, and reads the
 * results after Wait returns. The event is "ev" throughout, so segments are looked for in
 * data/ev/<resolution>/ and the manifest in data/ev.json. Expected bytes come from the origin
 * itself, and its request counts show retries that the files cannot.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "pkg/httpClient/client.h"
#include "pkg/utils/paths.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/hls_origin.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

class DownloadRun : public ::testing::Test {
 protected:
  void SetUp() override { origin_.Start(); }

  // Starts the binary with the usual arguments followed by `extra_args`. Playlists and faults have
  // to be registered on the origin before this call, because the run is already under way when it
  // returns.
  std::unique_ptr<BinaryRunner> Record(const std::string& url,
                                       std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args = {"-url", url, "-event", "ev"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return std::make_unique<BinaryRunner>(
        RunOptions{.args = args, .work_dir = work_.path(), .env = QuietEnv()});
  }

  // Every segment of the stream at `media` from `first` to `last` lies in
  // data/ev/<res>/ with the origin's exact bytes.
  void ExpectSegments(const std::string& media, const std::string& res, int64_t first,
                      int64_t last) {
    // Both ends are included, so 50 segments are checked as 0 to 49.
    for (int64_t seq = first; seq <= last; ++seq) {
      std::string path = work_.Join(fmt::format("data/ev/{}/seg_{}.ts", res, seq));
      // A failed ASSERT leaves only this helper: the test is marked failed, but its body goes on
      // after the call.
      ASSERT_EQ(ReadFile(path), origin_.SegmentBytes(media, seq)) << path;
    }
  }

  // gtest builds a new fixture for each test, so neither request counts nor recorded files carry
  // over. The runner is a local of the test body and is destroyed before these members.
  HlsOrigin origin_;
  TempDir work_;
};

TEST_F(DownloadRun, ClosedMasterOfThreeVariantsIsRecordedWhole) {
  origin_.AddMaster("/live/master.m3u8",
                    {{.uri = "1080/index.m3u8", .bandwidth = 5'000'000, .resolution = "1920x1080"},
                     {.uri = "720/index.m3u8", .bandwidth = 3'000'000, .resolution = "1280x720"},
                     {.uri = "360/index.m3u8", .bandwidth = 800'000, .resolution = "640x360"}});
  origin_.AddMedia("/live/1080/index.m3u8", {.segments = 50, .fixture_offset = 0});
  origin_.AddMedia("/live/720/index.m3u8", {.segments = 50, .fixture_offset = 3});
  origin_.AddMedia("/live/360/index.m3u8", {.segments = 50, .fixture_offset = 6});
  auto run = Record(origin_.Url("/live/master.m3u8"));
  ExitStatus st = run->Wait(120s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run->Stderr();
  // The folder is named after the height in RESOLUTION: 1920x1080 is stored under 1080p.
  ExpectSegments("/live/1080/index.m3u8", "1080p", 0, 49);
  ExpectSegments("/live/720/index.m3u8", "720p", 0, 49);
  ExpectSegments("/live/360/index.m3u8", "360p", 0, 49);
  auto manifest = nlohmann::json::parse(ReadFile(work_.Join("data/ev.json")));
  // One manifest covers all the variants: 3 x 50 entries.
  EXPECT_EQ(manifest.size(), 150u);
  std::string err = run->Stderr();
  EXPECT_NE(err.find("Found 3 variants"), std::string::npos);
  EXPECT_NE(err.find("720p: Playlist closed (#EXT-X-ENDLIST)"), std::string::npos);
  EXPECT_NE(err.find("\u2713 1080p downloaded segment 49:seg_49"), std::string::npos);
  // Each search starts where the previous one matched, and FindAfter passes npos on. A line that
  // is missing or out of order therefore fails the single check at the end.
  size_t pos = err.find("All variant downloaders finished.");
  pos = FindAfter(err, "All Services shut down.", pos);
  EXPECT_NE(FindAfter(err, "Manifest written.", pos), std::string::npos) << err;
}

TEST_F(DownloadRun, LiveWindowIsFollowedWithoutGaps) {
  // Six one-second segments in the window, twenty-four in all: the window
  // turns over three times while it is recorded.
  origin_.AddMedia("/live/index.m3u8",
                   {.live = true, .segment_duration = 1s, .segments = 24, .window = 6});
  auto run = Record(origin_.Url("/live/index.m3u8"));
  ExitStatus st = run->Wait(90s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run->Stderr();
  // A media playlist given directly has no master to state its resolution, so the folder is
  // "unknown".
  ExpectSegments("/live/index.m3u8", "unknown", 0, 23);
  auto manifest = nlohmann::json::parse(ReadFile(work_.Join("data/ev.json")));
  // A segment stays in the window over several reloads, so exactly 24 entries also means that none
  // was recorded twice.
  EXPECT_EQ(manifest.size(), 24u);
}

// A 403 is asked again at once; any failed segment is then offered again at
// the next three loads (the closed playlist is loaded again for it) before it
// is reported, once.
TEST_F(DownloadRun, ForbiddenIsRetriedAndFailuresAreOfferedAgainThreeTimes) {
  origin_.AddMedia("/v/index.m3u8", {.segments = 6});
  // Only the first request for segment 1 fails; the faults on 2 and 3 have no limit and never
  // clear.
  origin_.AddSegmentFault("/v/index.m3u8", 1, Fault::HttpError(403).Times(1));
  origin_.AddSegmentFault("/v/index.m3u8", 2, Fault::HttpError(404));
  origin_.AddSegmentFault("/v/index.m3u8", 3, Fault::HttpError(403));
  auto run = Record(origin_.Url("/v/index.m3u8"));
  ExitStatus st = run->Wait(60s);
  // Segments that are lost for good do not make the run fail.
  ASSERT_TRUE(st.Success()) << st.ToString();
  ExpectSegments("/v/index.m3u8", "unknown", 0, 1);
  ExpectSegments("/v/index.m3u8", "unknown", 4, 5);
  // The 403 and the immediate second request, which succeeds.
  EXPECT_EQ(origin_.RequestCount(origin_.SegmentPath("/v/index.m3u8", 1)), 2);
  // A 404 is not repeated at once: the first attempt and three later offers make 1 + 3 = 4.
  EXPECT_EQ(origin_.RequestCount(origin_.SegmentPath("/v/index.m3u8", 2)), 4);
  // Each of the four offers asks twice because of the 403: 4 x 2 = 8.
  EXPECT_EQ(origin_.RequestCount(origin_.SegmentPath("/v/index.m3u8", 3)), 8);
  std::string err = run->Stderr();
  EXPECT_NE(err.find("\u2717 unknown failed to download segment 2:seg_2: httpClient 404"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\u2717 unknown failed to download segment 3:seg_3 (403)"), std::string::npos);
  EXPECT_FALSE(utils::PathExists(work_.Join("data/ev/unknown/seg_2.ts")));
  auto download = Records(work_.Join("data/logs/download.log"));
  int errors = 0, warns = 0;
  for (const auto& rec : download) {
    // Compared whole, since this message is also the beginning of the 403 one; a substring search
    // would count both.
    if (rec["msg"] == "segment download failed") {
      ++errors;
      EXPECT_EQ(rec["resolution"], "unknown");
      EXPECT_EQ(rec["segment"], "2:seg_2");
    }
    if (rec["msg"] == "segment download failed (403)") ++warns;
  }
  // One record each, although both segments were offered four times; segment 1 recovered and adds
  // to neither count.
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(warns, 1);
}

TEST_F(DownloadRun, InterruptShutsDownInOrderAndWritesManifest) {
  origin_.AddMedia("/live/index.m3u8", {.live = true, .segment_duration = 1s, .window = 4});
  auto run = Record(origin_.Url("/live/index.m3u8"));
  // Waiting for a finished segment puts the signal in the middle of recording and gives the
  // manifest at least one entry.
  ASSERT_TRUE(run->WaitForOutput("downloaded segment", 30s)) << run->Stderr();
  ASSERT_TRUE(run->SendSignal(SIGINT));
  // The result is left unchecked because the process may already have gone.
  run->SendSignal(SIGINT);  // a second one changes nothing
  ExitStatus st = run->Wait(30s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run->Stderr();
  std::string err = run->Stderr();
  size_t pos = err.find("Shutting down...");
  pos = FindAfter(err, "All variant downloaders finished.", pos);
  pos = FindAfter(err, "All Services shut down.", pos);
  EXPECT_NE(FindAfter(err, "Manifest written.", pos), std::string::npos) << err;
  auto manifest = nlohmann::json::parse(ReadFile(work_.Join("data/ev.json")));
  EXPECT_GE(manifest.size(), 1u);
  // Every item names a file that is there in full.
  for (const auto& item : manifest) {
    // seqNo is a JSON string; a number here would make the conversion throw.
    std::string seq = item["seqNo"];
    EXPECT_EQ(ReadFile(work_.Join("data/ev/unknown/seg_" + seq + ".ts")),
              origin_.SegmentBytes("/live/index.m3u8", std::stoll(seq)));
  }
}

TEST_F(DownloadRun, UnreachableMasterEndsWithStatusOne) {
  auto run = Record("http://127.0.0.1:1/master.m3u8");
  ExitStatus st = run->Wait(30s);
  // Testing `exited` as well tells a status of 1 from death by a signal.
  EXPECT_TRUE(st.exited && st.code == 1) << st.ToString();
  EXPECT_NE(run->Stderr().find("Failed to get variants: Get \"http://127.0.0.1:1/master.m3u8\""),
            std::string::npos)
      << run->Stderr();
  // A run that never got its variants must not leave a manifest.
  EXPECT_FALSE(utils::PathExists(work_.Join("data/ev.json")));
}

TEST_F(DownloadRun, HtmlInPlaceOfMasterIsADecodeFailure) {
  // The status is 200, so only decoding the body can reveal the failure.
  origin_.AddRoute("/master.m3u8", Reply::Text(200, "<html><body>Sign in first</body></html>"));
  auto run = Record(origin_.Url("/master.m3u8"));
  ExitStatus st = run->Wait(30s);
  EXPECT_TRUE(st.exited && st.code == 1) << st.ToString();
  bool found = false;
  for (const auto& rec : Records(work_.Join("data/logs/download.log"))) {
    if (rec["msg"] == "failed to decode master playlist") found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(DownloadRun, DebugRecordsOnlyTheFullHdVariant) {
  origin_.AddMaster("/m.m3u8", {{.uri = "a/index.m3u8", .resolution = "1920x1080"},
                                {.uri = "b/index.m3u8", .resolution = "1280x720"}});
  origin_.AddMedia("/a/index.m3u8", {.segments = 3});
  origin_.AddMedia("/b/index.m3u8", {.segments = 3});
  auto run = Record(origin_.Url("/m.m3u8"), {"-debug"});
  ExitStatus st = run->Wait(60s);
  ASSERT_TRUE(st.Success()) << st.ToString();
  // The other variant is not merely left unsaved: its playlist is never requested.
  EXPECT_EQ(origin_.RequestCount("/b/index.m3u8"), 0);
  ExpectSegments("/a/index.m3u8", "1080p", 0, 2);
  bool debug_record = false;
  for (const auto& rec : Records(work_.Join("data/logs/download.log"))) {
    if (rec["level"] == "DEBUG" && rec["msg"] == "segment downloaded") debug_record = true;
  }
  EXPECT_TRUE(debug_record);
}

TEST_F(DownloadRun, ServesStatusWhileRecordingAndStopsWithTheRun) {
  origin_.AddMedia("/live/index.m3u8", {.live = true, .segment_duration = 1s, .window = 4});
  // The test needs to know the port in advance; with port 0 from QuietEnv the system would pick
  // one.
  uint16_t port = FreePort();
  auto env = QuietEnv();
  env["HEALTH_ADDR"] = fmt::format("127.0.0.1:{}", port);
  env["REFRESH_DELAY_SECONDS"] = "0";  // not a usable period: the default is used
  BinaryRunner run({.args = {"-url", origin_.Url("/live/index.m3u8"), "-event", "ev"},
                    .work_dir = work_.path(),
                    .env = env});
  // After this the run is recording, so the snapshot can show an active variant with at least one
  // segment.
  ASSERT_TRUE(run.WaitForOutput("downloaded segment", 30s)) << run.Stderr();
  auto health = Get(fmt::format("http://127.0.0.1:{}/healthz", port));
  ASSERT_TRUE(health.has_value()) << health.error().Message();
  EXPECT_EQ(health->second, "ok");
  auto status = Get(fmt::format("http://127.0.0.1:{}/status", port));
  ASSERT_TRUE(status.has_value());
  auto snap = nlohmann::json::parse(status->second);
  EXPECT_EQ(snap["download"]["variants"][0]["resolution"], "unknown");
  EXPECT_EQ(snap["download"]["variants"][0]["active"], true);
  EXPECT_GE(snap["download"]["variants"][0]["segments_ok"].get<int>(), 1);
  run.SendSignal(SIGTERM);
  ExitStatus st = run.Wait(30s);
  ASSERT_TRUE(st.Success()) << st.ToString();
  // Asked only after the process has ended: the same address that answered "ok" must now give an
  // error.
  EXPECT_FALSE(Get(fmt::format("http://127.0.0.1:{}/healthz", port)).has_value());
  // The unusable delay must be reported in a warning that carries the value as the number 0.
  bool warned = false;
  for (const auto& rec : Records(work_.Join("data/logs/download.log"))) {
    if (rec["level"] == "WARN" && rec["refresh_delay"] == 0) warned = true;
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace segmill::testing
