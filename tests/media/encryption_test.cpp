// AES-128 streams recorded in the clear: the real ffmpeg and openssl make the
// encrypted media, the origin serves it, and a poller records it.
#include <gtest/gtest.h>

#include "pkg/archive/layout.h"

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/archive/naming.h"
#include "pkg/archive/recording_playlist.h"
#include "pkg/media/decrypt.h"
#include "pkg/media/stream.h"
#include "pkg/utils/paths.h"
#include "tests/media/recording_fixture.h"
#include "tests/support/hls_origin.h"
#include "tests/support/hls_package.h"
#include "tests/support/temp_dir.h"

namespace segmill::media {
namespace {

using namespace std::chrono_literals;
using segmill::testing::HlsOrigin;
using segmill::testing::PackageSegments;
using segmill::testing::ReadFile;
using segmill::testing::Reply;
using segmill::testing::RunTool;
using segmill::testing::TempDir;
using segmill::testing::WriteFile;

const std::string kKeyBytes = "0123456789abcdef";  // 16 bytes
const std::string kKeyHex = "30313233343536373839616263646566";

std::string Hex(const AesIv& iv) {
  std::string out;
  for (unsigned char b : iv) out += fmt::format("{:02x}", b);
  return out;
}

// The openssl command's AES-128-CBC encryption of a file.
std::string Encrypt(const std::string& path, const std::string& key_hex, const AesIv& iv) {
  RunTool({"openssl", "enc", "-aes-128-cbc", "-K", key_hex, "-iv", Hex(iv), "-in", path, "-out",
           path + ".enc"});
  return ReadFile(path + ".enc");
}

using EncryptionTest = RecordingTest;

// ffmpeg encrypts MPEG-TS segments itself; made again without the key info,
// the same input gives the clear segments the recording must equal.
TEST_F(EncryptionTest, Aes128MpegTsIsStoredAsTheClearSegmentsFfmpegMakes) {
  WriteFile(dir_.Join("key.bin"), kKeyBytes);
  WriteFile(dir_.Join("key.info"), origin_.Url("/keys/k.bin") + "\n" + dir_.Join("key.bin") + "\n");
  segmill::testing::MakeHlsPackage(dir_.Join("enc"), {.key_info_file = dir_.Join("key.info")});
  segmill::testing::MakeHlsPackage(dir_.Join("clear"), {});
  ASSERT_NE(ReadFile(dir_.Join("enc/index.m3u8")).find("METHOD=AES-128"), std::string::npos);
  segmill::testing::ServeFolder(origin_, "/e", dir_.Join("enc"));
  origin_.AddRoute("/keys/k.bin", Reply{.body = kKeyBytes});

  Record("/e/index.m3u8");

  const auto segments = PackageSegments(dir_.Join("clear"));
  ASSERT_EQ(segments.size(), 3u);
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& name = segments[i];
    ASSERT_NE(ReadFile(dir_.Join("enc/" + name)), ReadFile(dir_.Join("clear/" + name)));
    EXPECT_EQ(Stored(archive::SegmentFileName({0, i}, ".ts")), ReadFile(dir_.Join("clear/" + name)))
        << name;
  }
  EXPECT_EQ(origin_.RequestCount("/keys/k.bin"), 1);  // one key for every segment
  EXPECT_EQ(Status().SegmentsOK, 3);
  EXPECT_EQ(Status().SegmentsFailed, 0);
  // Neither the key nor its hex form is ever logged.
  EXPECT_EQ(Log().find(kKeyBytes), std::string::npos);
  EXPECT_EQ(Log().find(kKeyHex), std::string::npos);
}

// Fragmented MP4 with the init section encrypted too, and no IV in the key
// tag: each segment's IV is its media sequence number, the section's zero. A
// later key tag with another URI is fetched in its turn.
TEST_F(EncryptionTest, EncryptedInitSectionAndSequenceNumberIvs) {
  const std::string src = dir_.Join("src");
  segmill::testing::MakeHlsPackage(src, {.segment_type = "fmp4"});
  const auto segments = PackageSegments(src);
  ASSERT_EQ(segments.size(), 3u);
  const std::string key2_hex = "000102030405060708090a0b0c0d0e0f";
  std::string key2(16, '\0');
  for (int i = 0; i < 16; ++i) key2[i] = static_cast<char>(i);

  const uint64_t first = 7;
  std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/a.bin\"\n#EXT-X-MAP:URI=\"init.mp4\"\n";
  origin_.AddRoute("/f/init.mp4", Reply{.body = Encrypt(src + "/init.mp4", kKeyHex, AesIv{})});
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (last) playlist += "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/b.bin\",KEYFORMAT=\"identity\"\n";
    playlist += fmt::format("#EXTINF:1,\n{}\n", segments[i]);
    origin_.AddRoute("/f/" + segments[i],
                     Reply{.body = Encrypt(src + "/" + segments[i], last ? key2_hex : kKeyHex,
                                           IvFromSequence(first + i))});
  }
  origin_.AddRoute("/f/index.m3u8", Reply::Text(200, playlist + "#EXT-X-ENDLIST\n"));
  origin_.AddRoute("/keys/a.bin", Reply{.body = kKeyBytes});
  origin_.AddRoute("/keys/b.bin", Reply{.body = key2});

  Record("/f/index.m3u8");

  EXPECT_EQ(Stored(archive::InitSectionName(origin_.Url("/f/init.mp4"))),
            ReadFile(src + "/init.mp4"));
  // The names do not carry the sequence numbers: the recording playlist says
  // which file is which.
  auto recorded =
      archive::ParseRecordingPlaylist(Stored(std::string(archive::kRecordingPlaylistName)));
  ASSERT_TRUE(recorded.has_value());
  ASSERT_EQ(recorded->segments.size(), segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(recorded->segments[i].sequence, first + i);
    EXPECT_EQ(Stored(recorded->segments[i].file), ReadFile(src + "/" + segments[i])) << i;
  }
  EXPECT_EQ(origin_.RequestCount("/keys/a.bin"), 1);
  EXPECT_EQ(origin_.RequestCount("/keys/b.bin"), 1);
  EXPECT_EQ(Status().SegmentsOK, 4);
}

// A key that fails is fetched again with the next load of the playlist; its
// segments wait for it meanwhile.
TEST_F(EncryptionTest, FailedKeyIsFetchedAgainAtTheNextLoad) {
  WriteFile(dir_.Join("plain"), "clear media");
  std::atomic<int> loads{0};
  origin_.AddHandler("/r/index.m3u8", [&](const auto&) {
    return Reply::Text(200, std::string("#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
                                        "#EXT-X-KEY:METHOD=AES-128,URI=\"/k\"\n"
                                        "#EXTINF:1,\nseg_0.ts\n") +
                                (loads++ > 0 ? "#EXT-X-ENDLIST\n" : ""));
  });
  origin_.AddRoute("/r/seg_0.ts",
                   Reply{.body = Encrypt(dir_.Join("plain"), kKeyHex, IvFromSequence(0))});
  origin_.AddRoute("/k", Reply{.body = kKeyBytes});
  origin_.AddFault("/k", segmill::testing::Fault::HttpError(503).Times(1));

  Record("/r/index.m3u8");

  EXPECT_EQ(origin_.RequestCount("/k"), 2);
  EXPECT_EQ(origin_.RequestCount("/r/seg_0.ts"), 1);
  EXPECT_EQ(Stored("seg_0.ts"), "clear media");
  EXPECT_EQ(Status().SegmentsOK, 1);
  EXPECT_EQ(Status().SegmentsFailed, 1);  // the key's first fetch
}

// What cannot be decrypted fails the segment and leaves no file: a wrong
// key, a key of the wrong size, a malformed IV, a key URI of another scheme
// (never requested).
struct FailureCase {
  std::string name;
  std::string key_tag;
  std::string key_body;
  std::string error;
};

class DecryptFailure : public EncryptionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DecryptFailure, FailsTheSegmentCleanly) {
  WriteFile(dir_.Join("plain"), std::string(1000, 'x'));
  origin_.AddRoute(
      "/c/index.m3u8",
      Reply::Text(200, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128," +
                           GetParam().key_tag + "\n#EXTINF:1,\nseg_0.ts\n#EXT-X-ENDLIST\n"));
  origin_.AddRoute("/c/seg_0.ts",
                   Reply{.body = Encrypt(dir_.Join("plain"), kKeyHex, IvFromSequence(0))});
  origin_.AddRoute("/k", Reply{.body = GetParam().key_body});

  Record("/c/index.m3u8");

  EXPECT_FALSE(Exists("seg_0.ts"));
  EXPECT_EQ(Status().SegmentsOK, 0);
  auto errors = registry_.TakeSnapshot().Download.RecentErrors;
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().Message.find(GetParam().error), std::string::npos)
      << errors.back().Message;
  // Nothing but the playlist, the key and the segment is ever requested.
  for (const auto& r : origin_.Requests()) {
    EXPECT_TRUE(r.path == "/c/index.m3u8" || r.path == "/k" || r.path == "/c/seg_0.ts") << r.path;
  }
  EXPECT_EQ(Log().find(kKeyHex), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecryptFailure,
    ::testing::Values(
        FailureCase{"WrongKey", "URI=\"/k\"", "fedcba9876543210", "padding is wrong"},
        FailureCase{"ShortKey", "URI=\"/k\"", "short", "is 5 bytes, not 16"},
        FailureCase{"LongKey", "URI=\"/k\"", std::string(40, 'k'), "larger than 16 bytes"},
        FailureCase{"MalformedIv", "URI=\"/k\",IV=0x1234", kKeyBytes, "IV \"0x1234\""},
        FailureCase{"SkdScheme", "URI=\"skd://key-1\"", kKeyBytes, "scheme \"skd\" refused"},
        FailureCase{"FileScheme", "URI=\"file:///etc/passwd\"", kKeyBytes,
                    "scheme \"file\" refused"},
        FailureCase{"DataScheme", "URI=\"data:text/plain;base64,MDEyMzQ1Njc4OWFiY2RlZg==\"",
                    kKeyBytes, "scheme \"data\" refused"}),
    [](const auto& info) { return info.param.name; });

// SAMPLE-AES and other key systems are stored as received, with one Warn
// record for the variant.
TEST_F(EncryptionTest, SampleAesAndDrmFormatsAreStoredAsReceivedWithOneWarning) {
  origin_.AddRoute("/s/index.m3u8",
                   Reply::Text(200,
                               "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
                               "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://a\","
                               "KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
                               "#EXTINF:1,\nseg_0.ts\n"
                               "#EXT-X-KEY:METHOD=AES-128,URI=\"/k\",KEYFORMAT=\"com.widevine\"\n"
                               "#EXTINF:1,\nseg_1.ts\n#EXT-X-ENDLIST\n"));
  origin_.AddRoute("/s/seg_0.ts", Reply::Text(200, "sealed-0"));
  origin_.AddRoute("/s/seg_1.ts", Reply::Text(200, "sealed-1"));

  Record("/s/index.m3u8");

  EXPECT_EQ(Stored("seg_0.ts"), "sealed-0");
  EXPECT_EQ(Stored("seg_1.ts"), "sealed-1");
  EXPECT_EQ(origin_.RequestCount("/k"), 0);
  EXPECT_EQ(Records("encrypted segments stored as received"), 1);
  EXPECT_EQ(Status().SegmentsOK, 2);
}

}  // namespace
}  // namespace segmill::media
