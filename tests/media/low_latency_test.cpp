// Recording a low-latency origin: one blocking reload a segment, each segment
// fetched as soon as it is out, and the timer taking over without a loss when
// the origin does not block after all.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/archive/layout.h"
#include "tests/media/recording_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/ll_origin.h"

namespace segmill::media {
namespace {

using namespace std::chrono_literals;
using segmill::testing::BlockMode;
using segmill::testing::LowLatencyOrigin;
using segmill::testing::LowLatencyStream;

constexpr char kPlaylist[] = "/ll/index.m3u8";
constexpr Duration kPart = 200ms;

class LowLatencyTest : public RecordingTest {
 protected:
  void TearDown() override {
    run_.cancel();
    recorder_.Wait();
  }

  // Records the stream, its playlist URL carrying an access token, with
  // timed reloads every `refresh` where they are used.
  void StartRecording(Duration refresh) {
    recorder_.Add(run_.ctx, Variant(std::string(kPlaylist) + "?token=abc"), writer_,
                  PollerEnv{&registry_, logger_, refresh});
  }

  // Waits until segments 0 to `last` are on disk, noting when each was first
  // seen there; false when they are not within `timeout`.
  bool WaitStored(int64_t last, Duration timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      const auto now = Clock::now();
      bool all = true;
      for (int64_t n = 0; n <= last; ++n) {
        if (stored_.contains(n)) continue;
        if (Exists(archive::SegmentFileName({0, static_cast<uint64_t>(n)}, ".ts"))) {
          stored_[n] = now;
        } else {
          all = false;
        }
      }
      if (all) return true;
      if (now > until) return false;
      std::this_thread::sleep_for(5ms);  // the granularity of the times noted
    }
  }

  // When the origin received the request for segment `n`.
  Clock::time_point Requested(int64_t n) {
    const std::string path = fmt::format("/ll/seg_{}.ts", n);
    for (const auto& r : origin_.Requests()) {
      if (r.path == path) return r.time;
    }
    ADD_FAILURE() << "segment " << n << " never requested";
    return Clock::now();
  }

  std::vector<segmill::testing::RequestRecord> PlaylistRequests() {
    std::vector<segmill::testing::RequestRecord> out;
    for (auto& r : origin_.Requests()) {
      if (r.path == kPlaylist) out.push_back(std::move(r));
    }
    return out;
  }

  bool WaitForRecord(std::string_view text, Duration timeout) {
    const auto until = Clock::now() + timeout;
    while (Records(text) == 0) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  CancelableContext run_ = WithCancel(Context::Background());
  Recorder recorder_;
  std::map<int64_t, Clock::time_point> stored_;
};

TEST_F(LowLatencyTest, EachSegmentIsFetchedAsItIsPublishedWithOneReloadEach) {
  // Timed reloads would come every 3 s: segments would wait 1.5 s on average
  // and up to 3 s, and a part-duration timer would reload 15 times as often.
  constexpr Duration kTimer = 3s;
  LowLatencyOrigin ll(origin_, kPlaylist, LowLatencyStream{.part_duration = kPart});
  StartRecording(kTimer);
  constexpr int64_t kLast = 8;  // six segments published after the start
  ASSERT_TRUE(WaitStored(kLast, 15s));
  run_.cancel();
  recorder_.Wait();

  // Each one within a part duration plus its own fetch time of being out,
  // with a margin for a loaded machine that is still a third of the timer.
  constexpr Duration kMargin = 1s;
  const int64_t initial = LowLatencyStream{}.initial;
  for (int64_t n = initial; n <= kLast; ++n) {
    const Duration fetch = stored_[n] - Requested(n);
    const Duration late = stored_[n] - ll.PublishedAt(n);
    EXPECT_LE(late, kPart + fetch + kMargin)
        << "segment " << n << " stored " << std::chrono::duration<double>(late).count()
        << " s after it was out";
  }

  // One reload a segment: the first plain one, then each asks for the next.
  const auto reloads = PlaylistRequests();
  const int64_t published = ll.Published(Clock::now()) - initial;
  EXPECT_LE(static_cast<int64_t>(reloads.size()), published + 3);
  ASSERT_GE(reloads.size(), 2u);
  EXPECT_EQ(reloads[0].target, "/ll/index.m3u8?token=abc");
  for (size_t i = 1; i < reloads.size(); ++i) {
    EXPECT_EQ(reloads[i].target,
              fmt::format("/ll/index.m3u8?token=abc&_HLS_msn={}", initial + int64_t(i) - 1));
  }
  for (const auto& r : origin_.Requests()) {
    EXPECT_FALSE(LowLatencyOrigin::IsPart(r.path)) << r.target;
  }
  EXPECT_EQ(Records("playlist reloads block until the next segment is out"), 1);
  EXPECT_EQ(Records("not honoured"), 0);
  EXPECT_EQ(Records("failed to load media playlist"), 0);
  const auto status = Status();
  EXPECT_EQ(status.SegmentsFailed, 0);
  EXPECT_EQ(status.PlaylistErrors, 0);
  EXPECT_EQ(status.Gaps, 0);
}

struct FallbackCase {
  std::string name;
  BlockMode mode;
};

class FallbackTest : public LowLatencyTest, public ::testing::WithParamInterface<FallbackCase> {};

// The origin blocks at first, then stops: the timer takes over with one Info
// record, and every segment is still recorded.
TEST_P(FallbackTest, TheTimerTakesOverAndNothingIsLost) {
  LowLatencyOrigin ll(origin_, kPlaylist, LowLatencyStream{.part_duration = kPart});
  StartRecording(500ms);
  const int64_t initial = LowLatencyStream{}.initial;
  ASSERT_TRUE(WaitStored(initial + 1, 10s));
  ll.SetMode(GetParam().mode);
  ASSERT_TRUE(WaitForRecord("blocking playlist reloads not honoured", 10s));
  const size_t at_fallback = PlaylistRequests().size();
  const int64_t last = ll.Published(Clock::now()) + 1;
  ASSERT_TRUE(WaitStored(last, 10s));
  run_.cancel();
  recorder_.Wait();

  EXPECT_EQ(Records("blocking playlist reloads not honoured"), 1);
  EXPECT_EQ(Records("failed to load media playlist"), 0);
  const auto reloads = PlaylistRequests();
  ASSERT_GT(reloads.size(), at_fallback);
  for (size_t i = at_fallback; i < reloads.size(); ++i) {
    EXPECT_EQ(reloads[i].target, "/ll/index.m3u8?token=abc");
  }
  // Nothing lost across the change: no gap, no failure, no playlist error.
  const auto status = Status();
  EXPECT_EQ(status.SegmentsFailed, 0);
  EXPECT_EQ(status.PlaylistErrors, 0);
  EXPECT_EQ(status.Gaps, 0);
}

INSTANTIATE_TEST_SUITE_P(Origins, FallbackTest,
                         ::testing::Values(FallbackCase{"ignores the query", BlockMode::kIgnore},
                                           FallbackCase{"refuses the query", BlockMode::kRefuse}),
                         segmill::testing::NameBy([](const FallbackCase& c) { return c.name; }));

}  // namespace
}  // namespace segmill::media
