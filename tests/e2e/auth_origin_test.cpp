// Origins that need a header and cookies, end to end: the real binary sends
// HTTP_HEADERS and the cookies of its jar with every request, and neither a
// header value nor a cookie appears in anything it writes or serves.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include "tests/e2e/e2e_util.h"
#include "tests/support/hls_origin.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApiKey = "k3y with spaces 42";
constexpr const char* kFileCookie = "f1le-c00kie";
constexpr const char* kMasterCookie = "m4ster-c00kie";

// Every file below `dir`, read whole.
std::string AllFilesIn(const std::string& dir) {
  std::string text;
  for (const auto& name : FilesIn(dir)) text += ReadFile(dir + "/" + name);
  return text;
}

// The origin wants the key on every request, the cookie file's cookie on
// every request, and the cookie its master sets on every later one.
TEST(AuthenticatedOrigin, RecordsWithTheKeyAndCookiesAndShowsNeither) {
  HlsOrigin origin;
  origin.SetGate([](const RequestRecord& r) -> std::optional<Reply> {
    if (r.Header("X-Api-Key") != kApiKey) return Reply::Text(401, "401 no key\n");
    const std::string cookies = r.Header("Cookie");
    if (cookies.find(fmt::format("pre={}", kFileCookie)) == std::string::npos) {
      return Reply::Text(403, "403 no file cookie\n");
    }
    if (r.path != "/m.m3u8" &&
        cookies.find(fmt::format("sess={}", kMasterCookie)) == std::string::npos) {
      return Reply::Text(403, "403 no session\n");
    }
    return std::nullopt;
  });
  origin.Start();
  origin.AddMaster("/m.m3u8", {{.uri = "720/index.m3u8", .resolution = "1280x720"},
                               {.uri = "360/index.m3u8", .resolution = "640x360"}});
  origin.AddFault(
      "/m.m3u8", Fault{.headers = {{"Set-Cookie", fmt::format("sess={}; Path=/", kMasterCookie)}}});
  constexpr int kSegments = 6;
  for (const char* path : {"/720/index.m3u8", "/360/index.m3u8"}) {
    origin.AddMedia(path, {.live = true,
                           .segment_duration = 500ms,
                           .segments = kSegments,
                           .window = kSegments,
                           .initial = 2});
  }

  TempDir work;
  WriteFile(work.Join("cookies.txt"),
            fmt::format("# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tpre\t{}\n",
                        kFileCookie));
  const uint16_t port = FreePort();
  auto env = QuietEnv();
  env["HEALTH_ADDR"] = fmt::format("127.0.0.1:{}", port);
  env["HTTP_HEADERS"] = fmt::format("X-Api-Key: {}\r\n\n  X-Empty:\nX-Trace:  a b  ", kApiKey);
  env["HTTP_COOKIE_FILE"] = "cookies.txt";  // from the working folder
  env["LOG_LEVEL"] = "debug";
  BinaryRunner run({.args = {"-url", origin.Url("/m.m3u8"), "-event", "ev"},
                    .work_dir = work.path(),
                    .env = env});
  ASSERT_TRUE(run.WaitForOutput("downloaded segment", 30s)) << run.Stderr();
  auto status = Get(fmt::format("http://127.0.0.1:{}/status", port));
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  ExitStatus st = run.Wait(60s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run.Stderr();

  for (const auto& [media, label] :
       {std::pair{"/720/index.m3u8", "720p"}, std::pair{"/360/index.m3u8", "360p"}}) {
    for (int seq = 0; seq < kSegments; ++seq) {
      EXPECT_EQ(ReadFile(work.Join(fmt::format("data/ev/{}/seg_{}.ts", label, seq))),
                origin.SegmentBytes(media, seq))
          << label << " " << seq;
    }
  }
  int refused = 0;
  for (const auto& r : origin.Requests()) {
    if (r.status >= 400) ++refused;
    EXPECT_EQ(r.Header("X-Trace"), "a b") << r.target;
    EXPECT_FALSE(r.Header("User-Agent").empty()) << r.target;
  }
  EXPECT_EQ(refused, 0);

  const std::string shown = run.Stdout() + run.Stderr() + status->second +
                            AllFilesIn(work.Join("data/logs")) +
                            ReadFile(work.Join("data/ev.json"));
  for (const char* secret : {kApiKey, kFileCookie, kMasterCookie}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
}

// A bad HTTP_HEADERS line stops the run before anything starts, naming the
// line but not its text (it may hold the secret).
TEST(AuthenticatedOrigin, AMalformedHeaderLineIsAConfigurationError) {
  TempDir work;
  auto env = QuietEnv();
  env["HTTP_HEADERS"] = "X-Ok: 1\nX-Api-Key s3cret-value";
  BinaryRunner run({.args = {"-url", "http://127.0.0.1:1/m.m3u8", "-event", "ev"},
                    .work_dir = work.path(),
                    .env = env});
  ExitStatus st = run.Wait(10s);
  EXPECT_EQ(st.ToString(), "exit status 2");
  EXPECT_NE(run.Stderr().find("Failed to load configuration: HTTP_HEADERS line 2: no \":\" after "
                              "the header name (expected \"Name: value\")"),
            std::string::npos)
      << run.Stderr();
  EXPECT_EQ(run.Stderr().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace segmill::testing
