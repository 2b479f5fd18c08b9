/*
 * Checks how URLs are parsed and how a reference found in a playlist is resolved against the
 * playlist's own URL. Each table row parses base and reference separately, resolves them and
 * compares the resulting string. A separate test covers texts the parser must refuse and two it
 * must accept.
 */
#include <gtest/gtest.h>

#include "pkg/text/url.h"
#include "tests/support/case_name.h"

namespace segmill {
namespace {

struct ResolveCase {
  std::string base;
  std::string ref;
  std::string want;
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, AgainstBase) {
  auto base = ParseUrl(GetParam().base);
  auto ref = ParseUrl(GetParam().ref);
  ASSERT_TRUE(base.has_value()) << base.error().Message();
  // A relative reference has to parse on its own, before any base is known.
  ASSERT_TRUE(ref.has_value()) << ref.error().Message();
  EXPECT_EQ(ResolveReference(*base, *ref).String(), GetParam().want);
}

// A relative path replaces what follows the last slash of the base and drops the base query, while
// a bare "?q=2" keeps the path. "//cdn2/z.ts" borrows just the scheme. Surplus ".." steps stop at
// the root: from /a/b/, "./../../../x" climbs to /a/, then /, and stays there, giving /x.
INSTANTIATE_TEST_SUITE_P(
    Table, Resolve,
    ::testing::Values(
        ResolveCase{"http://h/live/master.m3u8?token=1", "720p/index.m3u8",
                    "http://h/live/720p/index.m3u8"},
        ResolveCase{"http://h/live/master.m3u8", "/abs/x.m3u8", "http://h/abs/x.m3u8"},
        ResolveCase{"http://h/a/b/c.m3u8", "../d/seg.ts?x=1#f", "http://h/a/d/seg.ts?x=1#f"},
        ResolveCase{"http://h/a/b.m3u8", "https://cdn/x/y.ts", "https://cdn/x/y.ts"},
        ResolveCase{"http://h/a/b.m3u8", "//cdn2/z.ts", "http://cdn2/z.ts"},
        ResolveCase{"http://h:8080", "seg.ts", "http://h:8080/seg.ts"},
        ResolveCase{"http://h/a/b.m3u8?q=1", "?q=2", "http://h/a/b.m3u8?q=2"},
        ResolveCase{"http://h/1080/index.m3u8", "seg_42.ts", "http://h/1080/seg_42.ts"},
        ResolveCase{"http://h/a/", "seg 1.ts", "http://h/a/seg%201.ts"},
        ResolveCase{"http://h/a/b/", "./../../../x", "http://h/x"}),
    testing::NameBy([](const ResolveCase& c) { return c.ref; }));

TEST(UrlTest, ParseErrorsNeverCrash) {
  // These fail on an empty scheme, bad or cut percent escapes, a control character, an unclosed
  // IPv6 bracket, a port that is not a number, and a scheme starting with a digit.
  for (const char* bad : {":nope", "http://h/%zz", "http://h/%2", "http://h/\x01", "http://[::1/x",
                          "http://h:port/x", "42:seg.ts"}) {
    auto u = ParseUrl(bad);
    ASSERT_FALSE(u.has_value()) << bad;
    EXPECT_TRUE(u.error().Message().starts_with("parse \"")) << u.error().Message();
  }
  // Empty text is a valid relative reference, and schemes are folded to lower case.
  EXPECT_EQ(ParseUrl("").value().String(), "");
  EXPECT_EQ(ParseUrl("SEG:x").value().scheme, "seg");
}

}  // namespace
}  // namespace segmill
