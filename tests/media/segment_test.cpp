/*
 * Tests the download of one segment into a folder, along with the names, keys and session options
 * around it. The fixture starts a local origin, and Fetch sends one DownloadSegment call through a
 * client with the default session into a temporary folder. A test first registers a route, and
 * often faults that come before its answer, then fetches and checks the status, the number of
 * requests and the files left. The key and session option tests need no origin.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "pkg/archive/naming.h"
#include "pkg/httpClient/error.h"
#include "pkg/media/segment.h"
#include "tests/support/hls_origin.h"
#include "tests/support/quiet_logger.h"
#include "tests/support/temp_dir.h"

namespace segmill::media {
namespace {

using namespace std::chrono_literals;
using segmill::testing::Fault;
using segmill::testing::HlsOrigin;
using segmill::testing::ReadFile;
using segmill::testing::Reply;
using segmill::testing::TempDir;

TEST(SegmentTest, KeyAndDisplayName) {
  auto v = std::make_shared<StreamVariant>();
  v->BaseURL = *ParseUrl("http://h/1080/index.m3u8");
  SegmentJob job{"seg_42.ts", 42, 0, v, {}, {}};
  EXPECT_EQ(job.Key(), "42:seg_42.ts");
  EXPECT_EQ(job.AbsoluteURL().value(), "http://h/1080/seg_42.ts");
  EXPECT_EQ(DisplayName(job.Key()), "42:seg_42");
  EXPECT_EQ(DisplayName("7:http://h/x/seg_7.ts"), "seg_7");
  EXPECT_EQ(DisplayName("7:noext"), "7:noext");
  // "%zz" is no valid percent escape, so the job yields an error instead of a URL.
  SegmentJob bad{"http://h/%zz", 1, 0, v, {}, {}};
  EXPECT_FALSE(bad.AbsoluteURL().has_value());
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { origin_.Start(); }
  // The deadline spans the whole call, a retry included. Without a name the file is called after
  // the last part of the path, and without a range the whole resource is asked for.
  Status Fetch(const std::string& path, Duration deadline = 10s,
               std::optional<hls::ByteRange> range = std::nullopt, std::string name = "") {
    auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
    if (name.empty()) name = archive::UrlBaseName(path);
    auto st = DownloadSegment(ctx, client_, {origin_.Url(path), dir_.Join("720p"), name, range},
                              segmill::testing::QuietLogger());
    cancel();
    return st;
  }
  // Files in the target folder, temporary ones included.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    // A folder that was never made reads as empty, so an empty result covers a download that
    // failed before creating it.
    if (DIR* d = opendir(dir_.Join("720p").c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    return names;
  }
  HlsOrigin origin_;
  // With the run's session of the default configuration.
  http::Client client_{{.session = *http::OpenSession(RunSessionOptions(config::HTTPConfig{}))}};
  TempDir dir_;
};

TEST_F(DownloadTest, StoresBodyAndOverwrites) {
  origin_.AddRoute("/s/seg_1.ts", Reply::Text(200, "first"));
  ASSERT_TRUE(Fetch("/s/seg_1.ts").has_value());
  origin_.AddRoute("/s/seg_1.ts", Reply::Text(200, "second body"));
  ASSERT_TRUE(Fetch("/s/seg_1.ts").has_value());
  EXPECT_EQ(ReadFile(dir_.Join("720p/seg_1.ts")), "second body");
  // The exact list shows that the second body replaced the first and that no temporary file stayed
  // behind.
  EXPECT_EQ(Files(), std::vector<std::string>{"seg_1.ts"});
  auto req = origin_.Requests().back();
  EXPECT_EQ(req.Header("Referer"), "https://www.example.com");
  EXPECT_TRUE(req.Header("User-Agent").starts_with("Mozilla/5.0"));
}

// HTTP_HEADERS comes after the configured User-Agent and Referer, and a
// header of either name there takes its place.
TEST(RunSessionOptionsTest, HeadersFollowTheConfiguredOnesAndReplaceThemByName) {
  config::HTTPConfig http;
  http.UserAgent = "ua";
  http.Referer = "https://ref.example";
  http.CookieFile = "/c.txt";
  // The lower-case name shows that case does not matter: "ua" disappears, while "mine" keeps its
  // own place and spelling. A header with an empty value is kept.
  http.Headers = {{"X-Api-Key", "k 1"}, {"user-agent", "mine"}, {"X-Empty", ""}};
  auto options = RunSessionOptions(http);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : options.headers) got.emplace_back(h.name, h.value);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{{"Referer", "https://ref.example"},
                                                              {"X-Api-Key", "k 1"},
                                                              {"user-agent", "mine"},
                                                              {"X-Empty", ""}}));
  EXPECT_EQ(options.cookie_file, "/c.txt");
}

// Faults are answered in the order given, and the route's own body follows once they are used up;
// want_requests counts the first attempt and the retry.
struct RetryCase {
  const char* name;
  std::vector<Fault> faults;
  int want_requests;
  int want_status;  // 0: success
};

// DownloadTest is a plain fixture, so the parameter comes in through the interface class.
class Retry : public DownloadTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retry, Rules) {
  origin_.AddRoute("/s/x.ts", Reply::Text(200, "body"));
  for (const Fault& f : GetParam().faults) origin_.AddFault("/s/x.ts", f);
  auto st = Fetch("/s/x.ts");
  EXPECT_EQ(origin_.RequestCount("/s/x.ts"), GetParam().want_requests);
  if (GetParam().want_status == 0) {
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(ReadFile(dir_.Join("720p/x.ts")), "body");
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(httpClient::IsHTTPStatus(st.error(), GetParam().want_status))
        << st.error().Message();
    // The message carries the status alone, without the URL.
    EXPECT_EQ(st.error().Message(), "httpClient " + std::to_string(GetParam().want_status));
    EXPECT_TRUE(Files().empty());
  }
}

// A 403 or a dropped connection is tried once more, and the second answer decides: 403 then 404
// reports 404. A 404 or 500 ends the download at the first request, as does a 206 when no range
// was asked for.
INSTANTIATE_TEST_SUITE_P(
    Table, Retry,
    ::testing::Values(RetryCase{"Forbidden_then_ok", {Fault::HttpError(403).Times(1)}, 2, 0},
                      RetryCase{"Forbidden_twice", {Fault::HttpError(403).Times(2)}, 2, 403},
                      RetryCase{"Forbidden_then_404",
                                {Fault::HttpError(403).Times(1), Fault::HttpError(404).Times(1)},
                                2,
                                404},
                      RetryCase{"NotFound", {Fault::HttpError(404)}, 1, 404},
                      RetryCase{"ServerError", {Fault::HttpError(500)}, 1, 500},
                      RetryCase{"Partial", {Fault::WithStatus(206)}, 1, 206},
                      RetryCase{"Dropped_then_ok", {Fault::DropConnection().Times(1)}, 2, 0}),
    [](const auto& info) { return info.param.name; });

// A 200 with no body counts as a failure, and so does a body that breaks off; neither may leave a
// file that looks like a stored segment.
TEST_F(DownloadTest, EmptyOrCutBodiesLeaveNoFile) {
  origin_.AddRoute("/s/e.ts", Reply::Text(200, ""));
  auto st = Fetch("/s/e.ts");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "zero-byte download for " + origin_.Url("/s/e.ts"));
  // A body of 200000 bytes gives the fault something to cut in the middle, after the status has
  // already arrived.
  origin_.AddRoute("/s/cut.ts", Reply::Text(200, std::string(200000, 'x')));
  origin_.AddFault("/s/cut.ts", Fault::DropMidBody());
  EXPECT_FALSE(Fetch("/s/cut.ts").has_value());
  EXPECT_EQ(origin_.RequestCount("/s/cut.ts"), 1);  // a failed copy is not retried
  EXPECT_TRUE(Files().empty());
}

TEST_F(DownloadTest, DeadlineCoversBothAttemptsAndKeepsItsCause) {
  origin_.AddRoute("/s/slow.ts", Reply::Text(200, "late"));
  origin_.AddFault("/s/slow.ts", Fault::Delay(5s));
  auto start = Clock::now();
  auto st = Fetch("/s/slow.ts", 300ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded)) << st.error().Message();
  // The origin holds its answer for 5s, so returning within 4s shows that the deadline ended the
  // wait and not the response.
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_TRUE(Files().empty());
}

TEST_F(DownloadTest, FolderThatCannotBeMadeIsReported) {
  // A regular file under the folder's name makes mkdir fail.
  segmill::testing::WriteFile(dir_.Join("720p"), "file in the way");
  origin_.AddRoute("/s/x.ts", Reply::Text(200, "body"));
  auto st = Fetch("/s/x.ts");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to create output directory: mkdir "))
      << st.error().Message();
}

// A resource served with byte ranges the way a server may answer them: 206
// with the range, or 200 with the whole resource when it ignores Range.
TEST_F(DownloadTest, ByteRangeIsRequestedAndOnlyItsBytesAreKept) {
  std::string whole;
  // The letters repeat every 26 bytes, so a slice from the wrong place shows: offset 20000 starts
  // with 'g' (20000 % 26 = 6), the start of the resource with 'a'.
  for (int i = 0; i < 50000; ++i) whole += static_cast<char>('a' + i % 26);
  // The handler captures this by reference, so clearing it later changes how the same route
  // answers.
  bool honour = true;
  origin_.AddHandler("/s/main.ts", [&](const segmill::testing::RequestRecord& r) {
    uint64_t first = 0;
    uint64_t last = 0;
    if (!honour || std::sscanf(r.Header("Range").c_str(), "bytes=%lu-%lu", &first, &last) != 2) {
      return Reply::Text(200, whole);
    }
    // Both ends of an HTTP range are inclusive, hence the + 1: 20000-20999 is 1000 bytes.
    Reply reply = Reply::Text(206, whole.substr(first, last - first + 1));
    reply.headers.push_back(
        {"Content-Range", fmt::format("bytes {}-{}/{}", first, last, whole.size())});
    return reply;
  });
  // ByteRange is length first, then offset: 1000 bytes from 20000 on.
  ASSERT_TRUE(Fetch("/s/main.ts", 10s, hls::ByteRange{1000, 20000}, "main_1.ts").has_value());
  EXPECT_EQ(origin_.Requests().back().Header("Range"), "bytes=20000-20999");
  EXPECT_EQ(ReadFile(dir_.Join("720p/main_1.ts")), whole.substr(20000, 1000));
  honour = false;
  // From here on the origin sends all 50000 bytes with a 200, and the download must cut out its
  // own part; 300 from 49700 ends exactly at the last byte.
  ASSERT_TRUE(Fetch("/s/main.ts", 10s, hls::ByteRange{300, 49700}, "main_2.ts").has_value());
  EXPECT_EQ(ReadFile(dir_.Join("720p/main_2.ts")), whole.substr(49700));
  // An offset of 0 is still a range: just the first 10 bytes may be kept.
  ASSERT_TRUE(Fetch("/s/main.ts", 10s, hls::ByteRange{10, 0}, "main_0.ts").has_value());
  EXPECT_EQ(ReadFile(dir_.Join("720p/main_0.ts")), whole.substr(0, 10));
  EXPECT_EQ(Files().size(), 3u);  // no temporary file left
}

TEST_F(DownloadTest, NameAtTheFileNameLimitIsWritten) {
  // The three bytes of ".ts" bring the name to exactly kMaxFileName.
  const std::string name = std::string(archive::kMaxFileName - 3, 'n') + ".ts";
  origin_.AddRoute("/s/x.ts", Reply::Text(200, "body"));
  auto st = Fetch("/s/x.ts", 10s, std::nullopt, name);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(ReadFile(dir_.Join("720p/" + name)), "body");
  // The temporary name adds a dot in front and ".part-" with a suffix behind, so a name already at
  // the limit has to be shortened to fit; a short one such as "a.ts" stays whole.
  EXPECT_LE(TempFileName(name, "123-456").size(), archive::kMaxFileName);
  EXPECT_EQ(TempFileName("a.ts", "1-2"), ".a.ts.part-1-2");
}

TEST_F(DownloadTest, CancellationIsNotRetried) {
  origin_.AddRoute("/s/slow.ts", Reply::Text(200, "late"));
  origin_.AddFault("/s/slow.ts", Fault::Delay(5s));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waits until the origin has seen the request, so the cancellation meets a transfer under way
  // and not a call that has yet to start.
  std::thread canceller([&] {
    origin_.WaitForRequests("/s/slow.ts", 1, 5s);
    cancel();
  });
  auto start = Clock::now();
  auto st = DownloadSegment(ctx, client_,
                            {origin_.Url("/s/slow.ts"), dir_.Join("720p"), "s.ts", std::nullopt},
                            segmill::testing::QuietLogger());
  // Joined before the first ASSERT, which may return early: destroying a thread that is still
  // joinable ends the process, and this one refers to locals.
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kCanceled)) << st.error().Message();
  EXPECT_LT(Clock::now() - start, 2s);
  // A cancelled request must not be taken for a dropped connection, which would be tried again.
  EXPECT_EQ(origin_.RequestCount("/s/slow.ts"), 1);
}

}  // namespace
}  // namespace segmill::media
