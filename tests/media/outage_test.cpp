// A live recording against an origin that fails: outages, expiring URLs,
// failed segments and a stream that starts late. Each test records from a
// real origin on 127.0.0.1 and reads back the files it left.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/archive/layout.h"
#include "pkg/archive/recording_playlist.h"
#include "pkg/media/master_refresh.h"
#include "pkg/media/stream.h"
#include "pkg/media/wait_for_stream.h"
#include "pkg/utils/paths.h"
#include "tests/media/recording_fixture.h"
#include "tests/support/hls_origin.h"
#include "tests/support/quiet_logger.h"
#include "tests/support/temp_dir.h"

namespace segmill::media {
namespace {

using namespace std::chrono_literals;
using segmill::testing::Fault;
using segmill::testing::HlsOrigin;
using segmill::testing::MediaStream;
using segmill::testing::Reply;
using segmill::testing::RequestRecord;
using segmill::testing::Variant;

// Polls `done` every 50 ms for up to `limit`.
bool Eventually(const std::function<bool()>& done, Duration limit = 20s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class Outage : public RecordingTest {
 protected:
  void TearDown() override {
    cancel_();
    if (recording_.joinable()) recording_.join();
  }

  Result<DiscoveredStreams> Discover(const std::string& master) {
    return DiscoverStreams(ctx_, origin_.Url(master), dir_.Join("rec"), writer_, logger_);
  }

  // Records every variant of `found` on a thread of its own until their
  // playlists close, fetching `master` again when a playlist URL expires.
  void StartRecording(DiscoveredStreams found, const std::string& master,
                      Duration refresh = 200ms) {
    recording_ = std::thread([this, found = std::move(found), url = origin_.Url(master), refresh] {
      Recorder recorder({.master_url = url});
      for (const auto& v : found.variants) {
        recorder.Add(
            ctx_, v, writer_,
            PollerEnv{.registry = &registry_, .logger = logger_, .refresh_delay = refresh});
      }
      recorder.Wait();
    });
  }
  void Finish() { recording_.join(); }

  // The sequence numbers in 0..n-1 whose segment is not stored whole in
  // `label`'s folder.
  std::vector<int64_t> Missing(const std::string& label, const std::string& media, int64_t n) {
    std::vector<int64_t> missing;
    for (int64_t seq = 0; seq < n; ++seq) {
      const std::string name =
          archive::SegmentFileName({0, static_cast<uint64_t>(seq)}, std::string_view(".ts"));
      const std::string path = dir_.Join("rec/" + label + "/" + name);
      if (!utils::PathExists(path) ||
          segmill::testing::ReadFile(path) != origin_.SegmentBytes(media, seq)) {
        missing.push_back(seq);
      }
    }
    return missing;
  }

  health::VariantStatus Status(const std::string& label) {
    for (const auto& v : registry_.TakeSnapshot().Download.Variants) {
      if (v.Resolution == label) return v;
    }
    return {};  // not started yet
  }
  CancelableContext run_ = WithCancel(Context::Background());
  Context ctx_ = run_.ctx;
  CancelFunc cancel_ = run_.cancel;
  std::thread recording_;
};

// The origin goes away for 12 s inside a 20 s window: the poller backs off,
// /status shows the budget running down, and once the origin answers every
// segment published meanwhile is fetched.
TEST_F(Outage, AnOutageShorterThanTheWindowLosesNothing) {
  const std::string media = "/720p/index.m3u8";
  origin_.AddMaster("/master.m3u8",
                    {segmill::testing::Variant{"720p/index.m3u8", 2'000'000, "1280x720"}});
  origin_.AddMedia(media,
                   MediaStream{.live = true, .segment_duration = 1s, .segments = 0, .window = 20});
  auto found = Discover("/master.m3u8");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  StartRecording(std::move(*found), "/master.m3u8");
  ASSERT_TRUE(Eventually([&] { return Status("720p").SegmentsOK >= 20; }));

  std::atomic<bool> down{true};
  origin_.SetGate([&](const RequestRecord&) -> std::optional<Reply> {
    if (down) return Reply::Text(503, "503 Service Unavailable\n");
    return std::nullopt;
  });
  const int64_t from = origin_.Published(media);
  ASSERT_TRUE(Eventually([&] { return origin_.Published(media) >= from + 12; }, 20s));
  const health::VariantStatus during = Status("720p");
  ASSERT_TRUE(during.OutageBudgetSec.has_value());
  ASSERT_TRUE(during.NewestSegmentAgeSec.has_value());
  EXPECT_GE(*during.NewestSegmentAgeSec, 11.0);
  EXPECT_LE(*during.OutageBudgetSec, 9.0);
  EXPECT_GT(*during.OutageBudgetSec, 0.0);
  EXPECT_TRUE(during.Active);
  const int64_t reloads = origin_.RequestCount(media);
  down = false;

  ASSERT_TRUE(Eventually([&] { return Status("720p").NewestSegmentAgeSec.value_or(99) < 3; }));
  // Backed off, but heard from at least once a target duration.
  EXPECT_GE(reloads, 11);
  EXPECT_LE(reloads, 60);
  const health::VariantStatus after = Status("720p");
  EXPECT_GT(*after.OutageBudgetSec, 17.0);
  origin_.EndStream(media);
  Finish();
  EXPECT_EQ(Missing("720p", media, origin_.Published(media)), std::vector<int64_t>{});
  EXPECT_EQ(Status("720p").Resolution, "720p");
  EXPECT_EQ(Status("720p").Gaps, 0);
  EXPECT_EQ(Status("720p").SegmentsFailed, 0);
  EXPECT_EQ(Records("playlist answers again"), 1);
}

// Tokens that change every 3 s; a URL with an old token answers 403, for
// playlists and segments alike, and playlists list their segments with the
// token of a moment ago. Both variants keep every segment: playlists
// come from fresh masters, refused segments are fetched again from them.
TEST_F(Outage, ExpiringTokensLoseNothing) {
  const auto t0 = Clock::now();
  auto token = [t0](Duration ago = {}) { return (Clock::now() - ago - t0) / 3s; };
  const std::vector<std::pair<std::string, std::string>> variants = {{"720p", "/720p/index.m3u8"},
                                                                     {"360p", "/360p/index.m3u8"}};
  for (const auto& [label, media] : variants) {
    origin_.AddMedia(media, MediaStream{.live = true,
                                        .segment_duration = 1s,
                                        .segments = 0,
                                        .window = 6,
                                        .initial = 1,
                                        .fixture_offset = label == "360p" ? 3 : 0});
  }
  auto token_of = [](const std::string& target) -> std::string {
    const size_t q = target.find("?t=");
    return q == std::string::npos ? "" : target.substr(q + 3);
  };
  origin_.SetGate([&, token, token_of](const RequestRecord& r) -> std::optional<Reply> {
    const std::string now = std::to_string(token());
    if (r.path == "/master.m3u8") {
      return Reply::Text(200, fmt::format("#EXTM3U\n"
                                          "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,"
                                          "CODECS=\"avc1.64001f\"\n720p/index.m3u8?t={0}\n"
                                          "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360,"
                                          "CODECS=\"avc1.64001e\"\n360p/index.m3u8?t={0}\n",
                                          now));
    }
    if (token_of(r.target) != now) return Reply::Text(403, "403 Forbidden\n");
    if (!r.path.ends_with(".m3u8")) return std::nullopt;
    // The segments are signed with the token of 0.7 s ago, as by an edge
    // that caches playlists: for a while after a change they are refused.
    const std::string signed_with = std::to_string(token(700ms));
    std::string text = origin_.MediaPlaylist(r.path);
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      if (line.ends_with(".ts")) line += "?t=" + signed_with;
      out += line + "\n";
      pos = end + 1;
    }
    return Reply::Text(200, out);
  });
  auto found = Discover("/master.m3u8");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->variants.size(), 2u);
  // A reload period of a full second: a token often expires between a load
  // and its segments' fetches.
  StartRecording(std::move(*found), "/master.m3u8", 1s);
  ASSERT_TRUE(Eventually([&] { return origin_.Published(variants[0].second) >= 13; }, 25s));
  for (const auto& [label, media] : variants) origin_.EndStream(media);
  Finish();
  for (const auto& [label, media] : variants) {
    SCOPED_TRACE(label);
    EXPECT_EQ(Missing(label, media, origin_.Published(media)), std::vector<int64_t>{});
    EXPECT_EQ(Status(label).SegmentsFailed, 0);
  }
  EXPECT_GE(Records("master refreshed"), 4);
  EXPECT_GE(Records("segment download failed, offered again"), 1);
}

// A segment that fails is offered again at the next reloads while it is
// listed: three more tries, then it is reported as failed.
struct RetryCase {
  std::string name;
  int failures;  // answers of 500 before the segment is served
  int requests;  // requests of the segment in the end
  bool stored;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class SegmentRetry : public Outage, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(SegmentRetry, IsOfferedAgainAtMostThreeTimes) {
  const RetryCase& c = GetParam();
  const std::string media = "/90p/index.m3u8";
  origin_.AddMaster("/master.m3u8",
                    {segmill::testing::Variant{"90p/index.m3u8", 100'000, "160x90"}});
  origin_.AddMedia(
      media,
      MediaStream{
          .live = true, .segment_duration = 300ms, .segments = 12, .window = 12, .initial = 1});
  origin_.AddSegmentFault(media, 2, Fault::HttpError(500).Times(c.failures));
  auto found = Discover("/master.m3u8");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  StartRecording(std::move(*found), "/master.m3u8", 100ms);
  Finish();
  EXPECT_EQ(origin_.RequestCount(origin_.SegmentPath(media, 2)), c.requests);
  EXPECT_EQ(Missing("90p", media, 12), c.stored ? std::vector<int64_t>{} : std::vector<int64_t>{2});
  EXPECT_EQ(Status("90p").SegmentsFailed, c.stored ? 0 : 1);
  EXPECT_EQ(Records("segment download failed, offered again"),
            c.failures < 0 ? 3 : std::min(c.failures, 3));
}

INSTANTIATE_TEST_SUITE_P(Cases, SegmentRetry,
                         ::testing::Values(RetryCase{"FailsTwiceThenStored", 2, 3, true},
                                           RetryCase{"FailsFourTimesThenReported", 4, 4, false},
                                           RetryCase{"AlwaysFailsStopsAtFour", -1, 4, false}),
                         [](const auto& info) { return info.param.name; });

// A master that answers 404 for its first 3 s is waited for, and recorded
// from its first segment; an answer that is no "not yet" fails at once.
TEST_F(Outage, ALateStreamIsWaitedForAndRecordedFromItsStart) {
  const std::string media = "/720p/index.m3u8";
  origin_.AddMaster("/master.m3u8",
                    {segmill::testing::Variant{"720p/index.m3u8", 2'000'000, "1280x720"}});
  origin_.AddMedia(
      media,
      MediaStream{
          .live = true, .segment_duration = 500ms, .segments = 16, .window = 16, .initial = 1});
  const auto live_at = Clock::now() + 3s;
  origin_.SetGate([live_at](const RequestRecord& r) -> std::optional<Reply> {
    if (r.path == "/master.m3u8" && Clock::now() < live_at) return Reply::Text(404, "404\n");
    return std::nullopt;
  });
  auto found = DiscoverWhenLive(
      ctx_, 30s, [&] { return Discover("/master.m3u8"); }, logger_);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_GE(origin_.RequestCount("/master.m3u8"), 3);
  EXPECT_EQ(Records("waiting for the stream"), 1);  // one line a minute
  StartRecording(std::move(*found), "/master.m3u8");
  Finish();
  EXPECT_EQ(Missing("720p", media, 16), std::vector<int64_t>{});

  // 500 is not "not live yet", and no wait is no wait.
  origin_.AddRoute("/broken.m3u8", Reply::Text(500, "500\n"));
  origin_.AddRoute("/gone.m3u8", Reply::Text(404, "404\n"));
  for (auto [path, wait] : {std::pair{"/broken.m3u8", 30s}, std::pair{"/gone.m3u8", 0s}}) {
    auto failed = DiscoverWhenLive(
        ctx_, wait, [&] { return Discover(path); }, logger_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(origin_.RequestCount(path), 1) << path;
  }
}

struct MatchCase {
  std::string name;
  VariantKey running;
  std::vector<VariantKey> fresh;
  std::optional<size_t> want;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class Match : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Match, FindsTheSameVariantInAFreshMaster) {
  EXPECT_EQ(MatchVariant(GetParam().running, GetParam().fresh), GetParam().want);
}

const VariantKey k720{2'000'000, "1280x720", "avc1.64001f", false, 0, 2};
const VariantKey k360{500'000, "640x360", "avc1.64001e", false, 1, 2};
VariantKey At(VariantKey k, int position, int variants = 2) {
  k.position = position;
  k.variants = variants;
  return k;
}
VariantKey Bandwidth(VariantKey k, uint32_t b) {
  k.bandwidth = b;
  return k;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Match,
    ::testing::Values(
        MatchCase{"SameLadder", k360, {k720, k360}, 1},
        MatchCase{"Reordered", k720, {At(k360, 0), At(k720, 1)}, 1},
        MatchCase{
            "RungAdded", k360, {At(k720, 0, 3), At(k360, 2, 3), At(Bandwidth(k360, 1), 1, 3)}, 1},
        MatchCase{"TwinsTakeTheSamePosition", At(k720, 1), {At(k720, 0), At(k720, 1)}, 1},
        MatchCase{"NewBitRateSamePicture", k720, {Bandwidth(k720, 2'500'000), k360}, 0},
        MatchCase{"AllDescribedAnewByPosition",
                  At(k360, 1),
                  {VariantKey{1, "", "", false, 0, 2}, VariantKey{2, "", "", false, 1, 2}},
                  1},
        MatchCase{"IFrameIsNoMatch",
                  k720,
                  {VariantKey{2'000'000, "1280x720", "avc1.64001f", true, 0, 1}},
                  std::nullopt},
        MatchCase{"Gone", k720, {At(VariantKey{1, "", "", false, 0, 3}, 0, 3)}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace segmill::media
