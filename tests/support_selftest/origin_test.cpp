/*
 * Checks the test HLS origin from the outside: the origin tests register playlists, streams,
 * replies or faults, request them through the HTTP client and compare status, bytes and segment
 * numbering with what was configured. The fixture starts a new origin for each test, and playlist
 * text goes from Fetch through Parse into a Listing. One test checks the media fixtures by
 * themselves, because the byte comparisons mean little unless the segments differ. The
 * parameterized test requests one faulted segment twice to see whether the fault has worn off.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/httpClient/client.h"
#include "tests/support/hls_origin.h"
#include "tests/support/media.h"

namespace segmill::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The parts of a media playlist that the tests compare. A media_sequence of -1 means the tag was
// not seen, so a missing tag cannot pass for sequence 0.
struct Listing {
  int64_t media_sequence = -1;
  std::vector<std::string> uris;
  bool ended = false;
};

Listing Parse(const std::string& text) {
  Listing l;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The tag with its colon is 22 characters long, so "#EXT-X-MEDIA-SEQUENCE:100" leaves "100".
    // std::stoll throws when no digits follow.
    if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) l.media_sequence = std::stoll(line.substr(22));
    if (line == "#EXT-X-ENDLIST") l.ended = true;
    // Lines starting with # are tags or comments; whatever else is not empty counts as a segment
    // URI, in playlist order.
    if (!line.empty() && line[0] != '#') l.uris.push_back(line);
  }
  return l;
}

// The segment names expected in a playlist: Uris(105, 3) gives seg_105.ts, seg_106.ts and
// seg_107.ts.
std::vector<std::string> Uris(int64_t first, int64_t count) {
  std::vector<std::string> v;
  for (int64_t i = first; i < first + count; ++i) v.push_back("seg_" + std::to_string(i) + ".ts");
  return v;
}

class OriginTest : public ::testing::Test {
 protected:
  void SetUp() override { origin_.Start(); }

  // The status and the body, error answers included: what these tests check.
  Result<std::pair<int, std::string>> Fetch(const std::string& path) {
    http::TextSink sink(size_t{16} << 20);
    auto r = client_.Get(Context::Background(), origin_.Url(path), {}, sink);
    // Only a request that fails outright is an error here; a 404 is a value that carries its
    // status.
    if (!r) return Fail(r.error());
    return std::pair<int, std::string>(r->status, sink.Take());
  }

  // Polls the playlist until `done` holds for it; bounded by `timeout`.
  template <typename Pred>
  Listing PollUntil(const std::string& path, Pred done, Duration timeout) {
    const auto until = Clock::now() + timeout;
    Listing l;
    // The playlist is fetched at least once, even with a zero timeout. A failed fetch keeps the
    // previous listing, and a timeout returns the last one seen, so callers must assert the
    // condition again themselves.
    do {
      auto r = Fetch(path);
      if (r) l = Parse(r->second);
      if (done(l)) break;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < until);
    return l;
  }

  HlsOrigin origin_;
  http::Client client_;
};

TEST(MediaFixtures, AreDistinctRealTsSegments) {
  const auto& segments = FixtureSegments();
  ASSERT_EQ(segments.size(), static_cast<size_t>(kFixtureSegments));
  std::set<std::string> distinct(segments.begin(), segments.end());
  EXPECT_EQ(distinct.size(), segments.size());
  for (const auto& s : segments) {
    // MPEG-TS packets are 188 bytes long and start with the sync byte 0x47, so a real segment is a
    // whole number of packets.
    ASSERT_EQ(s.size() % 188, 0u);
    EXPECT_EQ(s[0], 0x47);
  }
  // Indexes wrap in both directions: 12 must land on index 2 and -1 on the last fixture. Comparing
  // addresses shows that the stored segment itself is returned, not an equal copy.
  EXPECT_EQ(&FixtureSegment(12), &segments[2]);
  EXPECT_EQ(&FixtureSegment(-1), &segments[kFixtureSegments - 1]);

  // What ffprobe sees in one of them: a video and an audio stream.
  const std::string cmd = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                          FixtureDir() + "/seg_3.ts'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // popen succeeds even when the shell cannot find ffprobe; the exit status from pclose is what
  // reveals that.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_THAT(out, HasSubstr("h264"));
  EXPECT_THAT(out, HasSubstr("aac"));
}

TEST_F(OriginTest, ServesMasterAndClosedMediaWithExactSegmentBytes) {
  origin_.AddMaster("/master.m3u8", {{.uri = "hi/index.m3u8",
                                      .bandwidth = 2000000,
                                      .resolution = "1280x720",
                                      .codecs = "avc1.4d401f,mp4a.40.2"},
                                     {.uri = "lo/index.m3u8", .bandwidth = 500000}});
  origin_.AddMedia("/hi/index.m3u8", MediaStream{.segments = 12, .fixture_offset = 3});
  auto master = Fetch("/master.m3u8");
  ASSERT_TRUE(master.has_value());
  EXPECT_EQ(master->second,
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,"
            "CODECS=\"avc1.4d401f,mp4a.40.2\"\nhi/index.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=500000\nlo/index.m3u8\n");

  auto media = Fetch("/hi/index.m3u8");
  ASSERT_TRUE(media.has_value());
  Listing l = Parse(media->second);
  EXPECT_EQ(l.media_sequence, 0);
  EXPECT_EQ(l.uris, Uris(0, 12));
  EXPECT_TRUE(l.ended);
  EXPECT_THAT(media->second, HasSubstr("#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                       "#EXTINF:1.000,\nseg_0.ts\n"));
  // The first, a middle and the last segment are checked. With the fixture offset of 3, sequence 7
  // must carry FixtureSegment(10).
  for (int64_t seq : {0, 7, 11}) {
    auto seg = Fetch("/hi/seg_" + std::to_string(seq) + ".ts");
    ASSERT_TRUE(seg.has_value());
    EXPECT_EQ(seg->first, 200);
    EXPECT_TRUE(seg->second == origin_.SegmentBytes("/hi/index.m3u8", seq));
    EXPECT_TRUE(seg->second == FixtureSegment(3 + seq));
  }
  // Twelve segments are numbered 0 to 11, so 12 is the first one missing. The lo playlist is named
  // in the master but was not added as media, so it is missing too.
  EXPECT_EQ(Fetch("/hi/seg_12.ts")->first, 404);
  EXPECT_EQ(Fetch("/lo/index.m3u8")->first, 404);
}

TEST_F(OriginTest, LiveWindowAdvancesInRealTimeThenEnds) {
  const std::string path = "/live/index.m3u8";
  // Eight segments from 100 on are numbered 100 to 107. With a window of three, the last playlist
  // must start at 100 + 8 - 3 = 105.
  origin_.AddMedia(path, MediaStream{.live = true,
                                     .segment_duration = 200ms,
                                     .segments = 8,
                                     .window = 3,
                                     .first_sequence = 100});
  auto first = Fetch(path);
  ASSERT_TRUE(first.has_value());
  Listing l = Parse(first->second);
  EXPECT_FALSE(l.ended);
  ASSERT_EQ(l.uris.size(), 3u);
  // The stream moves while the test runs, so the expected names are derived from the sequence
  // number the playlist announced.
  EXPECT_EQ(l.uris, Uris(l.media_sequence, 3));
  EXPECT_LE(l.media_sequence, 101);  // one period of slack for a slow start

  l = PollUntil(
      path, [](const Listing& x) { return x.media_sequence >= 102; }, 10s);
  EXPECT_GE(l.media_sequence, 102);
  EXPECT_EQ(l.uris, Uris(l.media_sequence, 3));
  // Segments that slid out stay available; unpublished ones are missing.
  EXPECT_EQ(Fetch("/live/seg_100.ts")->second, origin_.SegmentBytes(path, 100));
  // Sequence 108 lies past the last segment, 107, so this holds however far the stream has run.
  EXPECT_EQ(Fetch("/live/seg_108.ts")->first, 404);

  l = PollUntil(
      path, [](const Listing& x) { return x.ended; }, 10s);
  EXPECT_TRUE(l.ended);
  EXPECT_EQ(l.media_sequence, 105);
  EXPECT_EQ(l.uris, Uris(105, 3));
  EXPECT_EQ(origin_.Published(path), 8);
}

TEST_F(OriginTest, EndStreamFreezesALiveStream) {
  const std::string path = "/ev/index.m3u8";
  origin_.AddMedia(path, MediaStream{.live = true, .segments = 0, .window = 4, .initial = 2});
  origin_.EndStream(path);
  // The default segment lasts one second, so a stream that was still running would have published
  // a third segment by now.
  std::this_thread::sleep_for(1100ms);
  Listing l = Parse(Fetch(path)->second);
  EXPECT_TRUE(l.ended);
  EXPECT_EQ(l.uris, Uris(0, 2));
}

// What a request for the faulted segment should give. Four values choose the expected body; kError
// means the client call itself fails, so there is no status to compare.
enum class Outcome { kNormal, kFaultBody, kEmpty, kRedirected, kError };

// One fault and what the first two requests should see. The name becomes the test's suffix, so
// GoogleTest needs it to be unique and free of spaces and punctuation.
struct FaultCase {
  std::string name;
  Fault fault;
  int first_status;  // 0: the first request fails
  Outcome first;
  int second_status;
  Outcome second;
};

class OriginFaultTest : public OriginTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(OriginFaultTest, FaultAppliesForItsRequestsThenNormalResumes) {
  const FaultCase& c = GetParam();
  const std::string media = "/f/index.m3u8";
  origin_.AddMedia(media, MediaStream{.segments = 3});
  origin_.AddRoute("/elsewhere", Reply{.body = "moved here"});
  const std::string seg = origin_.SegmentPath(media, 1);
  origin_.AddFault(seg, c.fault);
  const std::string normal = origin_.SegmentBytes(media, 1);

  auto check = [&](int status, Outcome outcome) {
    auto r = Fetch(seg);
    if (outcome == Outcome::kError) {
      EXPECT_FALSE(r.has_value());
      return;
    }
    // A fatal failure here leaves only the lambda, so the second request is still made and the
    // count at the end stays meaningful.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->first, status);
    std::string expected = normal;
    if (outcome == Outcome::kEmpty) expected = "";
    if (outcome == Outcome::kFaultBody) expected = c.fault.body.value();
    if (outcome == Outcome::kRedirected) expected = "moved here";
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole binary segments; at most
    // 80 bytes are shown.
    EXPECT_TRUE(r->second == expected) << r->second.substr(0, 80);
  };
  check(c.first_status, c.first);
  check(c.second_status, c.second);
  // A followed redirect is counted under its own path, so that case also leaves two requests here.
  // A client that silently retried a dropped connection would show up as a higher count.
  EXPECT_EQ(origin_.RequestCount(seg), 2);
}

// Times(n) limits a fault to the first n requests. With Times(1) the second request is normal
// again, with Times(2) both are still faulted, and a fault without Times covers both as well.
INSTANTIATE_TEST_SUITE_P(
    Faults, OriginFaultTest,
    ::testing::Values(FaultCase{"ForbiddenOnce", Fault::HttpError(403).Times(1), 403,
                                Outcome::kFaultBody, 200, Outcome::kNormal},
                      FaultCase{"NotFoundAlways", Fault::HttpError(404), 404, Outcome::kFaultBody,
                                404, Outcome::kFaultBody},
                      FaultCase{"ServerErrorTwice", Fault::HttpError(500).Times(2), 500,
                                Outcome::kFaultBody, 500, Outcome::kFaultBody},
                      FaultCase{"Partial", Fault::WithStatus(206), 206, Outcome::kNormal, 206,
                                Outcome::kNormal},
                      FaultCase{"EmptyOnce", Fault::Empty().Times(1), 200, Outcome::kEmpty, 200,
                                Outcome::kNormal},
                      FaultCase{"HtmlPage", Fault::HtmlPage(), 200, Outcome::kFaultBody, 200,
                                Outcome::kFaultBody},
                      FaultCase{"Redirect", Fault::Redirect(301, "/elsewhere"), 200,
                                Outcome::kRedirected, 200, Outcome::kRedirected},
                      FaultCase{"DropMidBodyOnce", Fault::DropMidBody().Times(1), 0,
                                Outcome::kError, 200, Outcome::kNormal},
                      FaultCase{"DropConnectionOnce", Fault::DropConnection().Times(1), 0,
                                Outcome::kError, 200, Outcome::kNormal}),
    [](const auto& info) { return info.param.name; });

TEST_F(OriginTest, DelayedResponseHoldsUpNoOtherRequest) {
  const std::string media = "/d/index.m3u8";
  origin_.AddMedia(media, MediaStream{.segments = 5});
  origin_.AddSegmentFault(media, 0, Fault::Delay(12s));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<std::pair<int, std::string>>> slow;
  std::thread t([&] { slow = client_.GetText(ctx, origin_.SegmentUrl(media, 0), {}); });
  // The delayed request must be at the origin before the others begin; otherwise they could finish
  // ahead of it and prove nothing about being held up.
  ASSERT_TRUE(origin_.WaitForRequests(origin_.SegmentPath(media, 0), 1, 5s));

  const auto start = Clock::now();
  for (int64_t seq = 1; seq < 5; ++seq) {
    auto r = client_.GetText(Context::Background(),
                             origin_.Url("/d/seg_" + std::to_string(seq) + ".ts?token=abc"), {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, 200);
  }
  EXPECT_LT(Clock::now() - start, 5s);  // far below the 12 s delay
  // Cancelling ends the delayed request early, so join does not sit out the 12 seconds. The result
  // in slow is read only after join, when the other thread can no longer write it.
  cancel();
  t.join();
  EXPECT_FALSE(slow->has_value());

  auto log = origin_.Requests();
  // One delayed and four quick requests make five entries. The delayed one arrived first, so entry
  // 1 is the request for seg_1.ts; its path lacks the query string that target keeps.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].path, "/d/seg_1.ts");
  EXPECT_EQ(log[1].target, "/d/seg_1.ts?token=abc");
  EXPECT_EQ(log[1].status, 200);
  EXPECT_GE(log[1].time, log[0].time);
}

}  // namespace
}  // namespace segmill::testing
