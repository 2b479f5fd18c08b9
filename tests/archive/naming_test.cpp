#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/archive/naming.h"
#include "pkg/processing/segments.h"

namespace segmill::archive {
namespace {

struct ReadCase {
  std::string name;
  int64_t want;
};

// Names of earlier recordings, and of origins whose files are copied by hand
// into an event, are read back by their number.
TEST(SequenceFromName, ReadsTheNumberANameCarries) {
  const std::vector<ReadCase> cases = {
      {"seg_42.ts", 42},      {"media_0043.ts", 43},     {"index12345.ts", 12345},
      {"1080p_00044.ts", 44}, {"media_10000.ts", 10000}, {"media_1000.ts", 1000},
      {"seg_7_2_7.ts", 7},    {"clip_12.mp4", 12},
  };
  for (const ReadCase& c : cases) {
    auto seq = SequenceFromName(c.name);
    ASSERT_TRUE(seq.has_value()) << c.name << ": " << seq.error().Message();
    EXPECT_EQ(*seq, c.want) << c.name;
  }
  EXPECT_FALSE(SequenceFromName("nodigits.ts").has_value());
  // Twenty digits do not fit: an error, not a number made up.
  EXPECT_FALSE(SequenceFromName("clip99999999999999999999.ts").has_value());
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

  EXPECT_FALSE(processing::IsSegmentFileName(InitSectionName("http://h/v/pat.ts")));
}

}  // namespace
}  // namespace segmill::archive
