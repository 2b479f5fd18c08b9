// What the recording path makes of the playlists real servers send: labels
// that stay one folder, variables substituted before a URI is fetched, and
// one Debug record per load for what the decoder repaired.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/media/playlist.h"
#include "pkg/media/stream.h"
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
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;

// A logger at Debug level writing to a file of the test's folder.
struct RecordFile {
  explicit RecordFile(const TempDir& dir)
      : path(dir.Join("records.log")),
        logger(std::make_shared<logging::Sink>(
                   ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644), true),
               logging::Level::kDebug, "download") {}

  // The records whose message is `msg`.
  std::vector<std::string> With(std::string_view msg) const {
    std::vector<std::string> found;
    const std::string text = ReadFile(path);
    const std::string key = "\"msg\":\"" + std::string(msg) + "\"";
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      if (line.find(key) != std::string::npos) found.push_back(line);
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return found;
  }

  std::string path;
  logging::Logger logger;
};

struct LabelCase {
  std::string name;
  std::string resolution;
  uint32_t bandwidth;
  std::string want;
  bool warned;
};

class LabelSafetyTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelSafetyTest, ALabelIsAlwaysOneFolderInsideTheEvent) {
  TempDir dir;
  RecordFile records(dir);
  hls::VariantStream stream;
  stream.resolution = GetParam().resolution;
  stream.bandwidth = GetParam().bandwidth;
  EXPECT_EQ(extractResolution(stream, &records.logger), GetParam().want);
  const auto warns =
      records.With("resolution label unusable as a folder name, bandwidth label used");
  EXPECT_EQ(warns.size(), GetParam().warned ? 1u : 0u);
  if (!warns.empty()) {
    EXPECT_THAT(warns[0], HasSubstr("\"level\":\"WARN\""));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LabelSafetyTest,
    ::testing::Values(LabelCase{"Height", "1920x1080", 800000, "1080p", false},
                      LabelCase{"UpperCaseX", "1920X1080", 3000000, "720p", false},
                      LabelCase{"NoHeight", "1920x", 5000000, "p", false},
                      LabelCase{"BareX", "x", 0, "p", false},
                      LabelCase{"NoX", "hd", 1500000, "480p", false},
                      LabelCase{"DotsAsHeight", "1x..", 0, "..p", false},
                      LabelCase{"LongestHeight", "1x" + std::string(63, '9'), 0,
                                std::string(63, '9') + "p", false},
                      LabelCase{"ThreeParts", "1x../../x", 800000, "360p", false},
                      LabelCase{"ParentFolders", "1x../../etc", 800000, "360p", true},
                      LabelCase{"Slash", "1x/etc", 0, "240p", true},
                      LabelCase{"ControlByte", "1x\x01", 5000000, "1080p", true},
                      LabelCase{"Delete", "1x\x7f", 0, "240p", true},
                      LabelCase{"TooLong", "1x" + std::string(64, '9'), 0, "240p", true}),
    [](const auto& info) { return info.param.name; });

class LenientRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_.Start();
    // Real segments to fetch, served at /v/seg_<n>.ts.
    origin_.AddMedia("/v/real.m3u8", {.segments = 2});
  }

  HlsOrigin origin_;
  TempDir dir_;
  RecordFile records_{dir_};
  std::shared_ptr<ManifestWriter> writer_ =
      std::make_shared<ManifestWriter>("/x.json", segmill::testing::QuietLogger());
};

TEST_F(LenientRecordingTest, VariablesOfTheMasterAndTheUrlReachEverySegmentRequest) {
  // The master takes the token from its own URL and hands a path to the
  // media playlist, which imports it and takes the token from its URL.
  origin_.AddRoute("/master.m3u8",
                   Reply::Text(200,
                               "\n# generated\n#EXTM3U\n"
                               "#EXT-X-DEFINE:QUERYPARAM=\"auth\"\n"
                               "#EXT-X-DEFINE:NAME=\"dir\",VALUE=\"v\"\n"
                               "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=1280000.5, RESOLUTION=1280x720,\n"
                               "  {$dir}/index.m3u8?auth={$auth}\n"));
  origin_.AddRoute("/v/index.m3u8", Reply::Text(200,
                                                "#EXTM3U\n#EXT-X-DEFINE:IMPORT=\"dir\"\n"
                                                "#EXT-X-DEFINE:QUERYPARAM=\"auth\"\n"
                                                "#EXTINF:1\n/{$dir}/seg_0.ts?auth={$auth}\n"
                                                "#EXTINF:1,\nseg_1.ts{$missing}\n"
                                                "#EXTINF:1,\nC:\\HLS Video\\a.ts\n"
                                                "#EXT-X-ENDLIST\n#EXTINF:1,\n"));

  auto variants = GetAllVariants(Context::Background(), origin_.Url("/master.m3u8?auth=tok"),
                                 dir_.Join("ev"), writer_, records_.logger);
  ASSERT_TRUE(variants.has_value()) << variants.error().Message();
  ASSERT_EQ(variants->size(), 1u);
  const StreamVariant& v = *(*variants)[0];
  EXPECT_EQ(v.URL, origin_.Url("/v/index.m3u8?auth=tok"));
  EXPECT_EQ(v.Bandwidth, 1280000u);
  EXPECT_EQ(v.Resolution, "720p");
  ASSERT_NE(v.Variables, nullptr);
  EXPECT_EQ(v.Variables->at("dir"), "v");

  health::Registry registry;
  PollerEnv env{&registry, records_.logger, 100ms, kSegmentDeadline};
  VariantDownloader(Context::Background(), (*variants)[0], writer_, env);

  std::vector<std::string> targets;
  for (const auto& r : origin_.Requests()) targets.push_back(r.target);
  EXPECT_THAT(targets, Contains("/v/seg_0.ts?auth=tok"));
  EXPECT_EQ(ReadFile(dir_.Join("ev/720p/seg_0.ts")), origin_.SegmentBytes("/v/real.m3u8", 0));
  // An undefined variable stays as written: the request goes out and fails
  // on its own, like any missing segment.
  EXPECT_THAT(targets, Contains(HasSubstr("missing")));

  // The Windows path fails its segment alone, with a clear cause (once it
  // has been offered again and failed each time).
  auto failures = records_.With("segment download failed");
  std::erase_if(failures, [](const std::string& r) { return r.contains("offered again"); });
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures, Contains(HasSubstr("unsupported protocol scheme")));
  EXPECT_EQ(registry.TakeSnapshot().Download.Variants.at(0).SegmentsOK, 1);

  // One Debug record per load (the closed playlist is loaded again while its
  // failed segments are offered again), none of them a failure.
  const auto repairs = records_.With("playlist read with repairs");
  ASSERT_GE(repairs.size(), 2u);
  EXPECT_THAT(repairs[0], AllOf(HasSubstr("\"level\":\"DEBUG\""), HasSubstr("master.m3u8")));
  for (size_t i = 1; i < repairs.size(); ++i) {
    EXPECT_THAT(repairs[i], AllOf(HasSubstr("undefined variable {$missing}"),
                                  HasSubstr("#EXTINF without URI line skipped")));
  }
  EXPECT_TRUE(records_.With("failed to load media playlist").empty());
}

TEST_F(LenientRecordingTest, ATidyPlaylistWritesNoRepairRecord) {
  auto playlist = LoadMediaPlaylist(Context::Background(), *std::make_shared<http::Client>(),
                                    origin_.Url("/v/real.m3u8"), kMaxPlaylistDeadline,
                                    {.logger = &records_.logger});
  ASSERT_TRUE(playlist.has_value()) << playlist.error().Message();
  EXPECT_EQ(playlist->segments.size(), 2u);
  EXPECT_TRUE(records_.With("playlist read with repairs").empty());
}

}  // namespace
}  // namespace segmill::media
