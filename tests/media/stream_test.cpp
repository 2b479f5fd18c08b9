/*
 * Tests how streams are found in a playlist and how they are recorded, against an HLS origin that
 * runs inside the test. Discovery turns a master or media playlist into variants and audio
 * renditions with labels, folders and URLs. The poller then loads a variant's playlist again and
 * again, downloads its segments and notes results in the manifest writer and the health registry,
 * from which the tests read them back. The later tests hold requests open with faults, to show
 * that deadlines, cancellation and shared slots work while something is stuck. Routes and faults
 * are set up before the poller starts, since its first load may come at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "pkg/archive/recording_playlist.h"
#include "pkg/media/playlist.h"
#include "pkg/media/stream.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"
#include "tests/support/case_name.h"
#include "tests/support/hls_origin.h"
#include "tests/support/quiet_logger.h"
#include "tests/support/temp_dir.h"

namespace segmill::media {
namespace {

using namespace std::chrono_literals;
using segmill::testing::HlsOrigin;
using segmill::testing::ReadFile;
using segmill::testing::Reply;
using segmill::testing::TempDir;

// One row of the label table: what the playlist line states, and the label that must come out of
// it.
struct LabelCase {
  std::string resolution;
  uint32_t bandwidth;
  std::string want;
};

class Label : public ::testing::TestWithParam<LabelCase> {};

// The resolution string wins when it can be split at a lowercase x; otherwise the bandwidth picks
// the label.
TEST_P(Label, FromResolutionOrBandwidth) {
  hls::VariantStream s;
  s.resolution = GetParam().resolution;
  s.bandwidth = GetParam().bandwidth;
  EXPECT_EQ(extractResolution(s), GetParam().want);
}

// The rows pin down the edges. An uppercase X is no separator, so 1920X1080 falls back to 800000
// bits, which is 360p. An empty height is still a height, hence the bare "p", and two separators
// make the string unusable. Each bandwidth step includes its lower bound: 5000000 is 1080p, while
// 4999999 is already 720p.
INSTANTIATE_TEST_SUITE_P(
    Table, Label,
    ::testing::Values(LabelCase{"1920x1080", 800000, "1080p"},
                      LabelCase{"1920X1080", 800000, "360p"}, LabelCase{"1920x", 0, "p"},
                      LabelCase{"1x2x3", 0, "240p"}, LabelCase{"", 5000000, "1080p"},
                      LabelCase{"", 4999999, "720p"}, LabelCase{"", 3000000, "720p"},
                      LabelCase{"", 1500000, "480p"}, LabelCase{"", 800000, "360p"},
                      LabelCase{"", 799999, "240p"}),
    segmill::testing::NameBy([](const LabelCase& c) {
      // Six rows have an empty resolution, so the bandwidth is needed to keep the test names
      // unique, which GoogleTest demands.
      return c.resolution + "_" + std::to_string(c.bandwidth);
    }));

// Gives each test a running origin and a writer to pass through discovery. Nothing is downloaded,
// so /rec/ev need not exist; it merely shows up as the prefix of the output folders.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { origin_.Start(); }
  Result<std::vector<std::shared_ptr<const StreamVariant>>> Discover(const std::string& url) {
    return GetAllVariants(Context::Background(), url, "/rec/ev", writer_,
                          segmill::testing::QuietLogger());
  }
  HlsOrigin origin_;
  // Kept as a member so that tests can compare pointers: each stream has to hold this very writer.
  std::shared_ptr<ManifestWriter> writer_ =
      std::make_shared<ManifestWriter>("/x.json", segmill::testing::QuietLogger());
};

TEST_F(DiscoveryTest, MasterVariantsInOrderWithResolvedUrls) {
  origin_.AddRoute("/live/master.m3u8",
                   Reply::Text(200,
                               "#EXTM3U\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1280x720\n"
                               "a/index.m3u8\n"
                               "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,URI=\"/if/i.m3u8\"\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS=\"avc1,mp4a\"\n"
                               "b/index.m3u8\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360\n"
                               "c/index.m3u8?x=1\n"));
  // The query belongs to the master playlist alone. Relative variant URIs are resolved against its
  // path, so the token is absent from the URLs expected below.
  auto v = Discover(origin_.Url("/live/master.m3u8?token=secret"));
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // Three ordinary variants and one I-frame stream, in the order of their lines.
  ASSERT_EQ(v->size(), 4u);
  EXPECT_EQ((*v)[0]->URL, origin_.Url("/live/a/index.m3u8"));
  EXPECT_EQ((*v)[0]->Resolution, "720p");
  EXPECT_EQ((*v)[0]->OutputDir, "/rec/ev/720p");
  EXPECT_EQ((*v)[1]->URL, origin_.Url("/if/i.m3u8"));
  // No resolution is given, so 90000 bits falls below the 800000 step and gives 240p; the suffix
  // keeps I-frame streams apart from ordinary ones.
  EXPECT_EQ((*v)[1]->Resolution, "240p-iframe");
  EXPECT_TRUE((*v)[1]->IFrame);
  EXPECT_EQ((*v)[1]->ID, 1);
  EXPECT_EQ((*v)[2]->Resolution, "360p");
  EXPECT_EQ((*v)[3]->URL, origin_.Url("/live/c/index.m3u8?x=1"));
  // Same label and bandwidth: a folder of its own all the same.
  EXPECT_EQ((*v)[3]->Resolution, "360p-900k");
  // Both variants have 900000 bits and the label 360p. The first keeps the plain label and the
  // second gets 900000 / 1000 = 900 as a suffix; without it they would write into one folder.
  EXPECT_EQ((*v)[3]->OutputDir, "/rec/ev/360p-900k");
  // The ID is the position in the playlist, I-frame streams counted.
  EXPECT_EQ((*v)[3]->ID, 3);
  EXPECT_EQ((*v)[3]->Writer, writer_);
}

TEST_F(DiscoveryTest, AudioRenditionsWithAPlaylistAreRecordedOnceInFoldersOfTheirOwn) {
  origin_.AddRoute(
      "/live/master.m3u8",
      Reply::Text(200,
                  "#EXTM3U\n"
                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"English\",DEFAULT=YES,"
                  "URI=\"en/index.m3u8\"\n"
                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"lo\",NAME=\"English\",URI=\"en/index.m3u8\"\n"
                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"lo\",NAME=\"Fran\xC3\xA7"
                  "ais\",URI=\"fr.m3u8\"\n"
                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"lo\",NAME=\"Main\"\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1280x720,AUDIO=\"hi\"\n"
                  "a/index.m3u8\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=900000,AUDIO=\"lo\"\n"
                  "b/index.m3u8\n"));
  auto found = DiscoverStreams(Context::Background(), origin_.Url("/live/master.m3u8"), "/rec/ev",
                               writer_, segmill::testing::QuietLogger());
  ASSERT_TRUE(found) << found.error().Message();
  // The video variants are what they were without audio.
  ASSERT_EQ(found->variants.size(), 2u);
  EXPECT_EQ(found->variants[0]->Resolution, "720p");
  EXPECT_EQ(found->variants[0]->AudioGroup, "hi");
  // This variant has no RESOLUTION, so its label comes from 900000 bits.
  EXPECT_EQ(found->variants[1]->Resolution, "360p");
  EXPECT_EQ(found->variants[1]->AudioGroup, "lo");
  // Four audio tags give two recordings: the English entries of both groups share one URI, and
  // "Main" has no playlist to record.
  ASSERT_EQ(found->audio.size(), 2u);
  EXPECT_EQ(found->audio[0]->URL, origin_.Url("/live/en/index.m3u8"));
  EXPECT_EQ(found->audio[0]->Resolution, "audio_hi_English");
  EXPECT_EQ(found->audio[0]->OutputDir, "/rec/ev/audio_hi_English");
  EXPECT_EQ(found->audio[0]->Writer, writer_);
  EXPECT_NE(found->audio[0]->Playlist, nullptr);
  // The c with cedilla is two bytes in UTF-8, and each becomes an underscore. The literal above is
  // split after \xA7 because the hex escape would otherwise take the following "a" as one more
  // digit.
  EXPECT_EQ(found->audio[1]->Resolution, "audio_lo_Fran__ais");
  EXPECT_NE(found->audio[0]->ID, found->audio[1]->ID);
  // The renditions keep all four tags, in order. Entry 1 is English of group "lo" and carries the
  // label of the recording made for group "hi"; entry 3 has no URI, so its label is empty.
  ASSERT_EQ(found->renditions.size(), 4u);
  EXPECT_EQ(found->renditions[1].label, "audio_hi_English");
  EXPECT_EQ(found->renditions[3].label, "");
  // The variants alone, as before.
  auto variants = Discover(origin_.Url("/live/master.m3u8"));
  ASSERT_TRUE(variants);
  EXPECT_EQ(variants->size(), 2u);
}

// A media playlist states neither resolution nor bandwidth, so it becomes a single variant with a
// fixed label and a bandwidth of 0.
TEST_F(DiscoveryTest, MediaPlaylistIsOneUnknownVariant) {
  origin_.AddMedia("/v/index.m3u8", {.segments = 2});
  auto v = Discover(origin_.Url("/v/index.m3u8"));
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0]->Resolution, "unknown");
  EXPECT_EQ((*v)[0]->OutputDir, "/rec/ev/unknown");
  EXPECT_EQ((*v)[0]->Bandwidth, 0u);
}

// Covers a master playlist with audio tags but no variants, an origin that refuses the connection,
// an empty URL, a malformed percent escape and an HTTP error page.
TEST_F(DiscoveryTest, Failures) {
  origin_.AddRoute(
      "/empty.m3u8",
      Reply::Text(200, "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\"\n"));
  auto none = Discover(origin_.Url("/empty.m3u8"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no variants found in master playlist");
  EXPECT_FALSE(Discover("http://127.0.0.1:1/m.m3u8").has_value());
  EXPECT_FALSE(Discover("").has_value());
  EXPECT_FALSE(Discover("http://h/%zz").has_value());
  origin_.AddRoute("/html.m3u8", Reply::Text(500, "<html>oops</html>"));
  EXPECT_FALSE(Discover(origin_.Url("/html.m3u8")).has_value());
  // One unusable variant URI costs only that variant.
  origin_.AddRoute("/mixed.m3u8", Reply::Text(200,
                                              "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n"
                                              "bad%zz.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\n"
                                              "good.m3u8\n"));
  auto mixed = Discover(origin_.Url("/mixed.m3u8"));
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(mixed->size(), 1u);
  // The unusable entry has used up position 0, so the remaining variant keeps ID 1 instead of
  // moving up.
  EXPECT_EQ((*mixed)[0]->ID, 1);
}

// Runs the real poller against the origin, with a temporary folder for segments and a registry and
// writer of its own for each test.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override { origin_.Start(); }

  // Builds by hand what discovery would deliver. Playlist stays null, so a test that needs a
  // recording playlist has to set one. The path must form a valid URL, because the parse result is
  // used unchecked.
  std::shared_ptr<StreamVariant> Variant(const std::string& path) {
    auto v = std::make_shared<StreamVariant>();
    v->URL = origin_.Url(path);
    v->BaseURL = *ParseUrl(v->URL);
    v->Resolution = "720p";
    v->Bandwidth = 1234;
    v->OutputDir = dir_.Join("720p");
    v->Writer = writer_;
    return v;
  }

  // Blocks until the poller is done, which takes a closed playlist or a cancelled context. Tests
  // that cancel therefore run it in a thread or cancel from one.
  void Poll(const Context& ctx, std::shared_ptr<StreamVariant> v, Duration refresh = 100ms,
            Duration segment_deadline = kSegmentDeadline) {
    PollerEnv env{&registry_, segmill::testing::QuietLogger(), refresh, segment_deadline};
    VariantDownloader(ctx, v, writer_, env);
  }

  HlsOrigin origin_;
  TempDir dir_;
  health::Registry registry_;
  std::shared_ptr<ManifestWriter> writer_ =
      std::make_shared<ManifestWriter>("/x.json", segmill::testing::QuietLogger());
};

TEST_F(PollerTest, SchedulesOnlyNewKeysAcrossReloads) {
  std::atomic<int> loads{0};
  // The first load lists segments 100 to 102 and stays open; later ones list 101 to 103 and are
  // closed. The windows overlap in b and c, which must not be fetched twice.
  origin_.AddHandler("/p/index.m3u8", [&](const auto&) {
    int n = loads++;
    if (n == 0) {
      return Reply::Text(200,
                         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:100\n"
                         "#EXTINF:1,\nseg_a.ts\n#EXTINF:1,\nseg_b.ts\n#EXTINF:1,\nseg_c.ts\n");
    }
    return Reply::Text(200,
                       "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:101\n"
                       "#EXTINF:1,\nseg_b.ts\n#EXTINF:1,\nseg_c.ts\n#EXTINF:1,\nseg_d.ts\n"
                       "#EXT-X-ENDLIST\n");
  });
  for (const char* name : {"a", "b", "c", "d"}) {
    origin_.AddRoute(std::string("/p/seg_") + name + ".ts", Reply::Text(200, name));
  }
  Poll(Context::Background(), Variant("/p/index.m3u8"));
  // The end tag in the second answer stops the polling, so there is no third load.
  EXPECT_EQ(loads.load(), 2);
  // Each is stored under its sequence number, whatever its URI.
  int seq = 100;
  // Walks names and numbers together: a is stored as seg_100.ts, and d as seg_103.ts.
  for (const char* name : {"a", "b", "c", "d"}) {
    EXPECT_EQ(origin_.RequestCount(std::string("/p/seg_") + name + ".ts"), 1) << name;
    EXPECT_EQ(ReadFile(dir_.Join(fmt::format("720p/seg_{}.ts", seq++))), name);
  }
  auto items = writer_->Segments();
  // A set, because downloads that run side by side may reach the writer in any order.
  std::set<std::string> seqs;
  for (const auto& item : items) seqs.insert(item.SeqNo);
  EXPECT_EQ(seqs, (std::set<std::string>{"100", "101", "102", "103"}));
  auto snap = registry_.TakeSnapshot();
  ASSERT_EQ(snap.Download.Variants.size(), 1u);
  EXPECT_EQ(snap.Download.Variants[0].SegmentsOK, 4);
  EXPECT_EQ(snap.Download.Variants[0].BytesDownloaded, 4);  // one byte each
  EXPECT_FALSE(snap.Download.Variants[0].Active);
  EXPECT_EQ(snap.Download.Variants[0].Bandwidth, 1234u);
}

// A failed segment is offered again at the next loads (the closed playlist's
// included), three times more, then counted once as failed.
TEST_F(PollerTest, PlaylistErrorsAreRetriedAndFailedSegmentsThreeTimesMore) {
  std::atomic<int> loads{0};
  origin_.AddHandler("/p/index.m3u8", [&](const auto&) {
    int n = loads++;
    if (n == 0) return Reply::Text(500, "<html>busy</html>");
    // Load 0 is the error page, loads 1 and 2 are open, and from load 3 on the playlist is closed.
    // The segment still has tries left at that point, so polling has to go on past the end tag.
    return Reply::Text(200, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nseg_0.ts\n" +
                                std::string(n >= 3 ? "#EXT-X-ENDLIST\n" : ""));
  });
  origin_.AddRoute("/p/seg_0.ts", Reply::Text(404, "gone"));
  Poll(Context::Background(), Variant("/p/index.m3u8"));
  // One failed load plus four that each offer the segment make at least five.
  EXPECT_GE(loads.load(), 5);
  // The first try and three more.
  EXPECT_EQ(origin_.RequestCount("/p/seg_0.ts"), 4);
  auto snap = registry_.TakeSnapshot();
  EXPECT_EQ(snap.Download.Variants[0].SegmentsFailed, 1);
  // Four failed tries leave one entry for the segment; the other entry is the failed playlist
  // load.
  ASSERT_EQ(snap.Download.RecentErrors.size(), 2u);
  // The error page is an HTTP error, never read as a playlist.
  EXPECT_EQ(snap.Download.RecentErrors[0].Message,
            "720p playlist: GET " + origin_.Url("/p/index.m3u8") + ": 500 Internal Server Error");
  EXPECT_EQ(snap.Download.RecentErrors[1].Message, "720p: httpClient 404");
  EXPECT_TRUE(writer_->Segments().empty());
}

TEST_F(PollerTest, PassedSegmentDeadlineIsAFailure) {
  origin_.AddRoute("/p/index.m3u8",
                   Reply::Text(200,
                               "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nseg_0.ts\n"
                               "#EXT-X-ENDLIST\n"));
  origin_.AddRoute("/p/seg_0.ts", Reply::Text(200, "late"));
  // The answer would come after 5 s, far beyond the 300 ms given to the segment below.
  origin_.AddFault("/p/seg_0.ts", segmill::testing::Fault::Delay(5s));
  Poll(Context::Background(), Variant("/p/index.m3u8"), 100ms, 300ms);
  auto snap = registry_.TakeSnapshot();
  EXPECT_EQ(snap.Download.Variants[0].SegmentsFailed, 1);
  ASSERT_EQ(snap.Download.RecentErrors.size(), 1u);
  EXPECT_NE(snap.Download.RecentErrors[0].Message.find("context deadline exceeded"),
            std::string::npos)
      << snap.Download.RecentErrors[0].Message;
  // A segment that ran out of time must leave no file under its final name.
  EXPECT_FALSE(utils::PathExists(dir_.Join("720p/seg_0.ts")));
}

TEST_F(PollerTest, CancellationStopsAtOnceEvenMidRequest) {
  origin_.AddRoute("/p/index.m3u8", Reply::Text(200, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"));
  // Holds the very first load open, so the cancellation after 200 ms hits a request in flight.
  origin_.AddFault("/p/index.m3u8", segmill::testing::Fault::Delay(30s));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto start = Clock::now();
  Poll(ctx, Variant("/p/index.m3u8"), 10s);
  // Less than both the refresh interval of 10 s and the delay of 30 s, so neither can have been
  // waited out.
  EXPECT_LT(Clock::now() - start, 10s);
  stopper.join();
  auto snap = registry_.TakeSnapshot();
  EXPECT_FALSE(snap.Download.Variants[0].Active);
  EXPECT_TRUE(snap.Download.RecentErrors.empty());  // a stop is not an error
}

// A playlist that trickles a few bytes a second passes every no-progress
// check; its overall deadline ends each request and is reported like any
// other playlist failure.
TEST_F(PollerTest, TricklingPlaylistEndsAtItsDeadline) {
  origin_.AddRoute("/p/index.m3u8", Reply::Text(200, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n" +
                                                         std::string(200, '#') + "\n"));
  // At two bytes every 500 ms, the 200 filler bytes alone would take 50 s, yet data keeps coming
  // in.
  origin_.AddFault("/p/index.m3u8", segmill::testing::Fault::Trickle(2, 500ms));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Built here rather than through Poll, which does not set the last field: the limit of 1 s for
  // loading a playlist.
  PollerEnv env{&registry_, segmill::testing::QuietLogger(), 100ms, kSegmentDeadline, 1s};
  const auto start = Clock::now();
  std::thread poller(
      [&, c = ctx] { VariantDownloader(c, Variant("/p/index.m3u8"), writer_, env); });
  std::vector<health::ErrorEntry> errors;
  // Looks for the first error every 50 ms, for at most 200 * 50 ms = 10 s.
  for (int i = 0; i < 200 && errors.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    errors = registry_.TakeSnapshot().Download.RecentErrors;
  }
  const auto took = Clock::now() - start;
  cancel();
  poller.join();
  // Checked after the join on purpose: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].Message.find("playlist not loaded within 1s"), std::string::npos)
      << errors[0].Message;
  EXPECT_LT(took, 5s);
}

// With every download slot of the variant taken by slow segments, a signal
// still ends the poller and its downloads at once, and no further segment is
// handed out.
TEST_F(PollerTest, CancellationEndsWaitingForASlot) {
  // Far more segments than slots, each held for 30 s, so no slot comes free during the test.
  origin_.AddMedia("/p/index.m3u8", {.segments = 40});
  for (int i = 0; i < 40; ++i) {
    origin_.AddSegmentFault("/p/index.m3u8", i, segmill::testing::Fault::Delay(30s));
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread poller([&, c = ctx] { Poll(c, Variant("/p/index.m3u8")); });
  // Segments 0 to 3 fill the four slots of the variant. Once seg_3 has been asked for, the poller
  // can do no more than wait, and seg_4 must not be requested later either.
  ASSERT_TRUE(origin_.WaitForRequests("/p/seg_3.ts", 1, 10s));
  const auto cancelled = Clock::now();
  cancel();
  poller.join();
  EXPECT_LT(Clock::now() - cancelled, 2s);
  EXPECT_EQ(origin_.RequestCount("/p/seg_4.ts"), 0);
  auto snap = registry_.TakeSnapshot();
  EXPECT_FALSE(snap.Download.Variants[0].Active);
  EXPECT_TRUE(snap.Download.RecentErrors.empty());
}

// A stop closes the recording playlist of a live variant, and the recorder
// returns only once the closed text is in place: the last write of every
// variant is waited for, whatever syncs it.
TEST_F(PollerTest, AStopLeavesTheRecordingPlaylistClosedOnDisk) {
  // A live playlist carries no end tag, so the one found on disk below must come from the stop.
  origin_.AddMedia("/p/index.m3u8", {.live = true, .segments = 0, .window = 3, .initial = 3});
  auto v = Variant("/p/index.m3u8");
  v->Playlist =
      std::make_shared<archive::RecordingPlaylist>(v->OutputDir, segmill::testing::QuietLogger());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread poller([&, c = ctx] { Poll(c, v, 50ms); });
  // The three download at once and may finish in any order.
  auto all_stored = [&] {
    return std::ranges::all_of(std::array{"seg_0.ts", "seg_1.ts", "seg_2.ts"}, [&](const char* n) {
      return utils::PathExists(utils::SafeJoin(v->OutputDir, {n}));
    });
  };
  // Waits up to 1000 * 10 ms = 10 s. Cancelling earlier could cut a download short, and its name
  // would then be missing from the playlist.
  for (int i = 0; i < 1000 && !all_stored(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(all_stored());
  cancel();
  poller.join();
  const std::string text = ReadFile(v->Playlist->Path());
  EXPECT_TRUE(text.ends_with("#EXT-X-ENDLIST\n")) << text;
  for (const char* name : {"seg_0.ts", "seg_1.ts", "seg_2.ts"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name << " not in\n" << text;
  }
}

// Variants share the recorder's load and download slots: with one load slot
// and one variant's worth of download slots, every variant is still recorded
// in full; and a signal ends at once pollers that are still waiting for a
// slot behind a playlist that never answers.
TEST_F(PollerTest, SharedSlotsServeEveryVariantAndAStopEndsThoseWaiting) {
  constexpr int kVariants = 5;
  constexpr int kSegments = 6;
  PollerEnv env{&registry_, segmill::testing::QuietLogger(), 50ms, kSegmentDeadline};
  // Each variant gets its own label and folder. The segment names are the same in all of them, so
  // a shared folder would hide missing files.
  auto variant = [&](int i) {
    const std::string path = fmt::format("/v{}/index.m3u8", i);
    auto v = Variant(path);
    v->Resolution = fmt::format("v{}", i);
    v->OutputDir = dir_.Join(v->Resolution);
    return v;
  };
  {
    for (int i = 0; i < kVariants; ++i) {
      origin_.AddMedia(fmt::format("/v{}/index.m3u8", i), {.segments = kSegments});
    }
    // With a single load slot, a poller that kept it between loads would starve the other four.
    Recorder recorder({.max_downloads = kSegmentsPerVariant, .max_loads = 1});
    for (int i = 0; i < kVariants; ++i) {
      recorder.Add(Context::Background(), variant(i), writer_, env);
    }
    recorder.Wait();
  }
  // 5 variants * 6 segments = 30 entries.
  EXPECT_EQ(writer_->Segments().size(), size_t{kVariants * kSegments});
  for (int i = 0; i < kVariants; ++i) {
    for (int seq = 0; seq < kSegments; ++seq) {
      EXPECT_TRUE(utils::PathExists(dir_.Join(fmt::format("v{}/seg_{}.ts", i, seq))))
          << i << " " << seq;
    }
  }

  origin_.AddRoute("/stuck/index.m3u8", Reply::Text(200, "#EXTM3U\n"));
  origin_.AddFault("/stuck/index.m3u8", segmill::testing::Fault::Delay(30s));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared outside the block so that the time measured covers Wait and the end of the recorder
  // as well.
  std::optional<Clock::time_point> cancelled;
  {
    Recorder recorder({.max_loads = 1});
    for (int i = 0; i < kVariants; ++i) {
      auto v = Variant("/stuck/index.m3u8");
      v->OutputDir = dir_.Join(fmt::format("stuck{}", i));
      recorder.Add(ctx, v, writer_, env);
    }
    // One request at the origin means the load slot is taken and the other pollers are queued
    // behind it.
    ASSERT_TRUE(origin_.WaitForRequests("/stuck/index.m3u8", 1, 10s));
    cancelled = Clock::now();
    cancel();
    recorder.Wait();
  }
  EXPECT_LT(Clock::now() - *cancelled, 2s);
  // One load at a time: the others never reached the origin.
  EXPECT_EQ(origin_.RequestCount("/stuck/index.m3u8"), 1);
}

// A window that jumps past segments never seen is one gap with its range; a
// media sequence that goes back (a restarted encoder) is said once, not as a
// gap.
TEST_F(PollerTest, MissedSegmentsAreAGapAndARestartIsNot) {
  std::atomic<int> loads{0};
  // Lists three segments from the given number on. They differ in the query alone, and the one
  // route below serves them all.
  auto listing = [](int first, bool closed) {
    std::string text =
        fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:{}\n", first);
    for (int i = first; i < first + 3; ++i) text += fmt::format("#EXTINF:1,\ns.ts?n={}\n", i);
    return text + (closed ? "#EXT-X-ENDLIST\n" : "");
  };
  origin_.AddHandler("/g/index.m3u8", [&](const auto&) {
    const int n = loads++;
    // Load 0 shows 1 to 3, load 1 shows 10 to 12, and loads 2 to 4 show 2 to 4, the last of them
    // closed.
    const int first = n == 0 ? 1 : n == 1 ? 10 : 2;
    return Reply::Text(200, listing(first, n >= 4));
  });
  origin_.AddRoute("/g/s.ts", Reply::Text(200, "x"));
  ::testing::internal::CaptureStderr();
  Poll(Context::Background(), Variant("/g/index.m3u8"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loads.load(), 5);
  auto snap = registry_.TakeSnapshot();
  const auto& v = snap.Download.Variants[0];
  EXPECT_EQ(v.Gaps, 1);
  ASSERT_EQ(v.RecentGaps.size(), 1u);
  // After 3 the next number seen is 10, so 4 to 9 are missing.
  EXPECT_EQ(v.RecentGaps[0].FirstMissing, 4u);
  EXPECT_EQ(v.RecentGaps[0].LastMissing, 9u);
  EXPECT_NE(err.find("720p: missed segments 4 to 9"), std::string::npos) << err;
  size_t restarts = 0;
  for (size_t at = err.find("went back"); at != std::string::npos;
       at = err.find("went back", at + 1)) {
    ++restarts;
  }
  // Three loads in a row start at 2, behind the 12 already seen, but the message may appear once.
  EXPECT_EQ(restarts, 1u) << err;
}

// The deadline is twice the target duration, held between 10 s and 30 s: 2 gives 4 and is raised
// to 10, 6 gives 12, and 60 gives 120 and is cut to 30. An unknown duration of 0 gets the upper
// bound, and a huge value must not overflow. The second argument is a cap that may go below the
// lower bound.
TEST(PlaylistDeadlineTest, FollowsTheTargetDurationWithinBounds) {
  EXPECT_EQ(PlaylistDeadline(0), 30s);
  EXPECT_EQ(PlaylistDeadline(2), 10s);
  EXPECT_EQ(PlaylistDeadline(6), 12s);
  EXPECT_EQ(PlaylistDeadline(60), 30s);
  EXPECT_EQ(PlaylistDeadline(1e300), 30s);
  EXPECT_EQ(PlaylistDeadline(6, 1s), 1s);
}

}  // namespace
}  // namespace segmill::media
