// The reload requests of a low-latency playlist: the URL that asks for the
// next segment, the deadline that allows for the hold, and when an origin
// that does not block is reloaded on the timer again.
#include "pkg/media/blocking_reload.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "pkg/httpClient/error.h"
#include "tests/support/case_name.h"

namespace segmill::media {
namespace {

using namespace std::chrono_literals;

struct UrlCase {
  std::string name;
  std::string url;
  std::string want;
};

class BlockingReloadUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BlockingReloadUrlTest, AsksForTheSegmentAndKeepsTheRest) {
  EXPECT_EQ(BlockingReloadUrl(GetParam().url, 42), GetParam().want);
}

const UrlCase kUrlCases[] = {
    {"no query", "http://o/live/index.m3u8", "http://o/live/index.m3u8?_HLS_msn=42"},
    {"empty query", "http://o/index.m3u8?", "http://o/index.m3u8?_HLS_msn=42"},
    {"token kept", "http://o/index.m3u8?token=a%2Fb&x=1",
     "http://o/index.m3u8?token=a%2Fb&x=1&_HLS_msn=42"},
    {"earlier directives dropped", "http://o/index.m3u8?_HLS_msn=7&t=1&_HLS_part=2&_HLS_skip=YES",
     "http://o/index.m3u8?t=1&_HLS_msn=42"},
    {"look alike kept", "http://o/index.m3u8?_HLS_msnx=1",
     "http://o/index.m3u8?_HLS_msnx=1&_HLS_msn=42"},
    {"fragment last", "http://o/index.m3u8?t=1#frag", "http://o/index.m3u8?t=1&_HLS_msn=42#frag"},
    {"empty items", "http://o/index.m3u8?a=1&&b", "http://o/index.m3u8?a=1&b&_HLS_msn=42"},
};

INSTANTIATE_TEST_SUITE_P(Urls, BlockingReloadUrlTest, ::testing::ValuesIn(kUrlCases),
                         segmill::testing::NameBy([](const UrlCase& c) { return c.name; }));

// A live playlist of `count` two-second segments from `first`.
std::shared_ptr<const SegmentList> Live(uint64_t first, int count, bool blocks = true) {
  std::string text =
      fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:{}\n", first);
  if (blocks) text += "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.0\n";
  for (int i = 0; i < count; ++i) text += fmt::format("#EXTINF:2.0,\ns{}.ts\n", first + i);
  const std::string url = "http://o/index.m3u8?t=1";
  auto list = DecodeSegmentList({text}, url, *ParseUrl(url));
  EXPECT_TRUE(list.has_value());
  return *list;
}

constexpr Duration kDeadline = 10s;
constexpr Duration kStall = 15s;

TEST(BlockingReloadTest, BlocksForTheNextSegmentWithTheHoldAllowedFor) {
  BlockingReload reload;
  const auto t0 = Clock::now();
  // The first load cannot know yet: a plain one, on the timer afterwards.
  auto first = reload.Next("http://o/index.m3u8?t=1", kDeadline, kStall, t0);
  EXPECT_FALSE(first.blocking);
  EXPECT_EQ(first.url, "http://o/index.m3u8?t=1");
  EXPECT_EQ(first.deadline, kDeadline);
  reload.OnPlaylist(*Live(10, 3), t0);
  EXPECT_TRUE(reload.Blocking());
  EXPECT_TRUE(reload.ReloadAtOnce());

  auto next = reload.Next("http://o/index.m3u8?t=1", kDeadline, kStall, t0);
  EXPECT_TRUE(next.blocking);
  EXPECT_EQ(next.url, "http://o/index.m3u8?t=1&_HLS_msn=13");
  // Held for up to three target durations, then the transfer itself.
  EXPECT_EQ(next.deadline, kDeadline + 6s);
  EXPECT_EQ(next.stall_timeout, kStall + 6s);
  EXPECT_FALSE(reload.ReloadAtOnce());

  // Held until segment 13 came: the next asks for 14.
  reload.OnPlaylist(*Live(11, 3), t0 + 2s);
  EXPECT_EQ(reload.Next("u", kDeadline, kStall, t0 + 2s).url, "u?_HLS_msn=14");
  // A failure that is no refusal leaves the reload to the timer, still blocking.
  EXPECT_FALSE(reload.OnRefused(Error("GET u: no progress for 21s")));
  EXPECT_FALSE(reload.ReloadAtOnce());
  EXPECT_TRUE(reload.Next("u", kDeadline, kStall, t0 + 30s).blocking);
  EXPECT_FALSE(reload.TakeFallback());

  // A playlist that stops offering it, or is closed, is not blocked on.
  reload.OnPlaylist(*Live(12, 3, false), t0 + 31s);
  EXPECT_FALSE(reload.ReloadAtOnce());
  EXPECT_FALSE(reload.Next("u", kDeadline, kStall, t0 + 33s).blocking);
}

TEST(BlockingReloadTest, AnOriginThatAnswersAtOnceWithoutTheSegmentFallsBackOnce) {
  BlockingReload reload;
  auto t = Clock::now();
  reload.Next("u", kDeadline, kStall, t);
  reload.OnPlaylist(*Live(10, 3), t);
  // Two answers at once without segment 13, then one held until it came:
  // the count starts again.
  for (int i = 0; i < kUnblockedAnswersBeforeFallback - 1; ++i) {
    ASSERT_TRUE(reload.Next("u", kDeadline, kStall, t).blocking);
    reload.OnPlaylist(*Live(10, 3), t + 10ms);
  }
  reload.Next("u", kDeadline, kStall, t);
  reload.OnPlaylist(*Live(11, 3), t + 1500ms);
  // One held for long without it (a stalled stream) does not count either.
  for (int i = 0; i < kUnblockedAnswersBeforeFallback - 1; ++i) {
    reload.Next("u", kDeadline, kStall, t);
    reload.OnPlaylist(*Live(11, 3), t + 10ms);
  }
  reload.Next("u", kDeadline, kStall, t);
  reload.OnPlaylist(*Live(11, 3), t + 6s);
  EXPECT_FALSE(reload.TakeFallback());
  for (int i = 0; i < kUnblockedAnswersBeforeFallback; ++i) {
    ASSERT_TRUE(reload.Next("u", kDeadline, kStall, t).blocking);
    reload.OnPlaylist(*Live(11, 3), t + 10ms);
  }
  auto why = reload.TakeFallback();
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "3 reloads asking for a later segment answered at once without it");
  EXPECT_FALSE(reload.TakeFallback());  // said once
  EXPECT_FALSE(reload.ReloadAtOnce());
  auto plain = reload.Next("u?t=1", kDeadline, kStall, t);
  EXPECT_FALSE(plain.blocking);
  EXPECT_EQ(plain.url, "u?t=1");
  EXPECT_EQ(plain.deadline, kDeadline);
}

TEST(BlockingReloadTest, ARefusedQueryFallsBackAndReloadsPlainAtOnce) {
  BlockingReload reload;
  auto t = Clock::now();
  // A 400 to a plain reload is a playlist error like any other.
  reload.Next("u", kDeadline, kStall, t);
  const Error bad = httpClient::NewHttpStatusError("u?_HLS_msn=13", 400);
  EXPECT_FALSE(reload.OnRefused(bad));
  reload.Next("u", kDeadline, kStall, t);
  reload.OnPlaylist(*Live(10, 3), t);
  // 404 to a blocking one is not a refusal of the query.
  reload.Next("u", kDeadline, kStall, t);
  EXPECT_FALSE(reload.OnRefused(httpClient::NewHttpStatusError("u", 404)));
  // The stream restarted with lower numbers: 13 is more than two past its
  // newest, and the plain reload at once shows it. Blocking goes on.
  ASSERT_TRUE(reload.Next("u", kDeadline, kStall, t).blocking);
  EXPECT_TRUE(reload.OnRefused(bad));
  EXPECT_TRUE(reload.ReloadAtOnce());
  EXPECT_FALSE(reload.Next("u", kDeadline, kStall, t).blocking);
  reload.OnPlaylist(*Live(0, 3), t);
  EXPECT_FALSE(reload.TakeFallback());
  EXPECT_TRUE(reload.ReloadAtOnce());
  EXPECT_EQ(reload.Next("u", kDeadline, kStall, t).url, "u?_HLS_msn=3");

  // Refused for a number it could have held for: the query is refused.
  EXPECT_TRUE(reload.OnRefused(bad));
  EXPECT_FALSE(reload.TakeFallback());
  EXPECT_FALSE(reload.Next("u", kDeadline, kStall, t).blocking);
  // A plain reload that fails tells nothing yet; the next one, on the timer,
  // is plain too.
  EXPECT_FALSE(reload.OnRefused(Error("GET u: connection refused")));
  EXPECT_FALSE(reload.ReloadAtOnce());
  EXPECT_FALSE(reload.Next("u", kDeadline, kStall, t).blocking);
  reload.OnPlaylist(*Live(0, 3), t);
  auto why = reload.TakeFallback();
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, bad.Message());
  EXPECT_FALSE(reload.ReloadAtOnce());
  EXPECT_FALSE(reload.Next("u", kDeadline, kStall, t).blocking);
}

TEST(BlockingReloadTest, APlaylistWithoutATargetDurationIsNotBlockedOn) {
  const std::string url = "http://o/index.m3u8";
  auto list =
      DecodeSegmentList({"#EXTM3U\n#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES\n#EXTINF:2,\na.ts\n"},
                        url, *ParseUrl(url));
  ASSERT_TRUE(list.has_value());
  BlockingReload reload;
  reload.Next(url, kDeadline, kStall, Clock::now());
  reload.OnPlaylist(**list, Clock::now());
  EXPECT_FALSE(reload.Blocking());
  EXPECT_FALSE(reload.ReloadAtOnce());
}

}  // namespace
}  // namespace segmill::media
