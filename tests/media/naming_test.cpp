// Segment names, from the recorder's side (URL -> file name) through to the
// joiner's (file name -> sequence number): one table, so every collision the
// recorder resolves is also checked to order correctly when joined.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/media/naming.h"
#include "pkg/processing/segments.h"

namespace segmill::media {
namespace {

struct Step {
  std::string url;
  uint64_t seq;
  bool ranged;
  std::string want;
};

const std::string kLong(300, 'x');
const std::string kAtLimit = std::string(kMaxFileName - 6, 'y') + "_14.ts";

// Applied in order to one variant's namer: later rows collide with earlier ones.
const std::vector<Step> kSteps = {
    // Names that carry their own number stay as written.
    {"http://h/v/seg_42.ts?token=abc", 42, false, "seg_42.ts"},
    {"http://h/v/media_0043.ts", 43, false, "media_0043.ts"},
    {"http://h/v/index12345.ts#t=1", 12345, false, "index12345.ts"},
    {"http://h/v/1080p_00044.ts", 44, false, "1080p_00044.ts"},
    {"http://h/v/media_10000.ts", 10000, false, "media_10000.ts"},
    {"http://h/v/media_1000.ts", 1000, false, "media_1000.ts"},
    {"http://h/v/" + kAtLimit, 14, false, kAtLimit},
    // URIs that differ only in their query.
    {"http://h/v/chunk.ts?n=5", 5, false, "chunk_5.ts"},
    {"http://h/v/chunk.ts?n=6", 6, false, "chunk_6.ts"},
    // A "/" inside the query is not part of the path.
    {"http://h/v/seg_7.ts?sig=ab/cd", 7, false, "seg_7.ts"},
    {"http://h/v/seg_7.ts?sig=xy/cd", 7, false, "seg_7_7.ts"},
    {"http://h/v/seg_7.ts?sig=zz/cd", 7, false, "seg_7_2_7.ts"},
    // Byte ranges of one resource.
    {"http://h/v/main.ts", 0, true, "main_0.ts"},
    {"http://h/v/main.ts", 1, true, "main_1.ts"},
    {"http://h/v/seg_3.ts", 3, true, "seg_3_3.ts"},
    // The same URI listed again at a later number is another segment.
    {"http://h/v/seg_42.ts", 50, false, "seg_42_50.ts"},
    // Names whose digits are not the sequence number.
    {"http://h/v/segment1_0_av.ts", 1, false, "segment1_0_av_1.ts"},
    {"http://h/v/clip.mp4", 12, false, "clip_12.mp4"},
    // Nothing usable, or a hidden name.
    {"http://h/?id=5", 8, false, "seg_8.ts"},
    {"http://h/live/?id=5", 15, false, "live_15"},
    {"http://h/a/..", 9, false, "seg_9.ts"},
    {"http://h", 10, false, "seg_10.ts"},
    {"http://h/v/.hidden.ts", 11, false, "seg.hidden_11.ts"},
    // Past the file-name limit: cut, keeping the number and the extension.
    {"http://h/v/" + kLong + ".ts", 13, false, std::string(kMaxFileName - 6, 'x') + "_13.ts"},
};

TEST(SegmentNames, UniqueWithinAVariantAndReadBackByTheJoiner) {
  SegmentNamer namer;
  for (const Step& step : kSteps) {
    const std::string name = namer.Name(step.url, step.seq, step.ranged);
    EXPECT_EQ(name, step.want) << step.url;
    EXPECT_LE(name.size(), kMaxFileName);
    auto seq = processing::ParseSequenceNumber(name);
    ASSERT_TRUE(seq.has_value()) << name << ": " << seq.error().Message();
    EXPECT_EQ(*seq, static_cast<int64_t>(step.seq)) << name;
  }
  EXPECT_EQ(namer.size(), kSteps.size());
}

TEST(SegmentNames, ForgottenNumbersFreeTheirNames) {
  SegmentNamer namer;
  EXPECT_EQ(namer.Name("http://h/v/seg_7.ts", 7), "seg_7.ts");
  EXPECT_EQ(namer.Name("http://h/v/seg_8.ts", 8), "seg_8.ts");
  namer.ForgetBelow(8);
  EXPECT_EQ(namer.size(), 1u);
  EXPECT_EQ(namer.Name("http://h/v/seg_7.ts", 7), "seg_7.ts");
  EXPECT_EQ(namer.Name("http://h/v/seg_8.ts?x", 8), "seg_8_8.ts");
}

TEST(SegmentNames, BaseNameIsTheLastPathElement) {
  EXPECT_EQ(UrlBaseName("http://h/a/seg_42.ts?sig=ab/cd"), "seg_42.ts");
  EXPECT_EQ(UrlBaseName("http://h/a/seg_42.ts#t=1/2"), "seg_42.ts");
  EXPECT_EQ(UrlBaseName("http://h/live/seg.ts///"), "seg.ts");
  EXPECT_EQ(UrlBaseName("http://h/a/seg%20x.ts"), "seg%20x.ts");
  EXPECT_EQ(UrlBaseName("http://h/a/."), "");
  EXPECT_EQ(UrlBaseName("https://h?x=/y"), "");
}

TEST(InitSectionNames, StablePerSectionAndNeverASegment) {
  const std::string a = InitSectionName("http://h/v/init.mp4");
  EXPECT_EQ(a, InitSectionName("http://h/v/init.mp4"));  // the same section, the same name
  EXPECT_TRUE(a.starts_with("init_") && a.ends_with(".mp4")) << a;
  EXPECT_EQ(a.size(), std::string("init_0123456789abcdef.mp4").size());
  // Another URL, query or range is another section.
  std::set<std::string> names = {
      a,
      InitSectionName("http://h/w/init.mp4"),
      InitSectionName("http://h/v/init.mp4?v=2"),
      InitSectionName("http://h/v/init.mp4", hls::ByteRange{100, 0}),
      InitSectionName("http://h/v/init.mp4", hls::ByteRange{100, 1}),
  };
  EXPECT_EQ(names.size(), 5u);
  for (const auto& name : names) EXPECT_TRUE(IsInitSectionName(name)) << name;

  // The extension is the source's when it is a media one.
  EXPECT_TRUE(InitSectionName("http://h/v/x.M4S").ends_with(".M4S"));
  EXPECT_TRUE(InitSectionName("http://h/v/pat.ts?a=b").ends_with(".ts"));
  EXPECT_TRUE(InitSectionName("http://h/v/init.php").ends_with(".mp4"));
  EXPECT_TRUE(InitSectionName("http://h/").ends_with(".mp4"));

  for (std::string_view other :
       {"init_0123456789abcdef", "init_0123456789ABCDEF.mp4", "init_0123456789abcde.mp4",
        "seg_5.ts", "init.mp4", "xinit_0123456789abcdef.mp4"}) {
    EXPECT_FALSE(IsInitSectionName(other)) << other;
  }

  // A segment whose source name looks like an init section's is renamed, so
  // the joiner never mistakes one for the other.
  SegmentNamer namer;
  const std::string seg = namer.Name("http://h/v/init_0123456789abcdef.ts", 7);
  EXPECT_EQ(seg, "seginit_0123456789abcdef_7.ts");
  EXPECT_FALSE(IsInitSectionName(seg));
  EXPECT_TRUE(processing::IsSegmentFileName(seg));
  EXPECT_FALSE(processing::IsSegmentFileName(InitSectionName("http://h/v/pat.ts")));
}

}  // namespace
}  // namespace segmill::media
