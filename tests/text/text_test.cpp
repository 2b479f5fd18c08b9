/*
 * Checks the text forms of durations, times, JSON and integers by comparing exact strings. The
 * table suites feed one row at a time to a TEST_P body, and the plain tests cover limits,
 * malformed input and the layout of whole JSON documents. Times are checked in both directions,
 * since each formatted text is also parsed back. The cases share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <limits>

#include <chrono>

#include "pkg/text/decimal.h"
#include "pkg/text/json.h"
#include "pkg/text/timetext.h"
#include "tests/support/case_name.h"

namespace segmill {
namespace {

using namespace std::chrono_literals;

struct DurationCase {
  std::chrono::nanoseconds d;
  const char* text;
};

class DurationText : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationText, Formats) { EXPECT_EQ(FormatDuration(GetParam().d), GetParam().text); }

// Hours are the largest unit, so 72h stays "72h0m0s", and smaller units are written even when
// zero. Below one second the unit drops to ms, µs or ns. The minimum int64 count has no positive
// counterpart, so a formatter that simply negates it would overflow. Its whole seconds,
// 9223372036, split into 2562047 hours, 47 minutes and 16 seconds.
INSTANTIATE_TEST_SUITE_P(
    Table, DurationText,
    ::testing::Values(DurationCase{0ns, "0s"}, DurationCase{72h, "72h0m0s"},
                      DurationCase{90s, "1m30s"}, DurationCase{1500ms, "1.5s"},
                      DurationCase{300ms, "300ms"}, DurationCase{2us, "2\u00b5s"},
                      DurationCase{7ns, "7ns"}, DurationCase{-3s, "-3s"},
                      DurationCase{3h + 1ns, "3h0m0.000000001s"},
                      DurationCase{std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"}),
    testing::NameBy([](const DurationCase& c) { return std::string(c.text); }));

struct TimeCase {
  int64_t unix_nanos;
  // Seconds east of UTC; it shifts the printed clock but not the instant.
  int32_t offset;
  const char* text;
};

class TimeText : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeText, FormatsAndParsesBack) {
  Time t = Time::FromUnixNanos(GetParam().unix_nanos, GetParam().offset);
  EXPECT_EQ(FormatRFC3339(t), GetParam().text);
  auto parsed = ParseRFC3339(GetParam().text);
  // Stops here on a parse failure, because the next line dereferences the result.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(*parsed, t);
}

// Fractions lose their trailing zeros: 500,000,000 ns prints as ".5" and 10 ns as ".00000001". In
// the last row the offset is -19800 seconds, so 21:05:07 UTC reads 15:35:07-05:30.
INSTANTIATE_TEST_SUITE_P(Table, TimeText,
                         ::testing::Values(TimeCase{0, 0, "1970-01-01T00:00:00Z"},
                                           TimeCase{1'741'035'907'500'000'000, 0,
                                                    "2025-03-03T21:05:07.5Z"},
                                           TimeCase{1'741'035'907'123'456'789, 3600,
                                                    "2025-03-03T22:05:07.123456789+01:00"},
                                           TimeCase{1'741'035'907'000'000'010, -5 * 3600 - 1800,
                                                    "2025-03-03T15:35:07.00000001-05:30"}),
                         testing::NameBy([](const TimeCase& c) { return std::string(c.text); }));

TEST(TimeTextTest, ZeroTimeAndBadTexts) {
  EXPECT_EQ(FormatRFC3339(Time::Zero()), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time::Zero().IsZero());
  // Outside the int64 nanosecond range the value holds at the limit.
  EXPECT_EQ(Time::Zero().UnixNanos(), std::numeric_limits<int64_t>::min());
  // Year 9999 lies far past 2262, where signed 64-bit nanoseconds since 1970 run out, so the count
  // stops at the maximum instead of wrapping.
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59Z")->UnixNanos(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z").value(), Time::Zero());
  // Each text breaks one rule: empty, no time, month 13, 30 February, no zone, a point without
  // digits, hour 24, an offset without minutes, and text after the zone.
  for (const char* bad : {"", "2025-03-03", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z",
                          "2025-03-03T00:00:00", "2025-03-03T00:00:00.Z", "2025-03-03T24:00:00Z",
                          "2025-03-03T00:00:00+01", "2025-03-03T00:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TimeTextTest, ConsoleStamp) {
  Time t = Time::FromUnixNanos(1'741'035'907'000'000'000, 0);
  EXPECT_EQ(FormatConsoleStamp(t), "2025/03/03 21:05:07");
}

struct EscapeCase {
  std::string name;
  std::string in;
  bool html;
  std::string out;
};

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, Escapes) {
  std::string out;
  // The surrounding quotes come from AppendString too, so every expected text includes them.
  json::AppendString(out, GetParam().in, GetParam().html);
  EXPECT_EQ(out, GetParam().out);
}

// U+2028 and U+2029 are escaped even with html off, while other valid UTF-8 passes through. A cut
// sequence of two bytes gives two replacements, and an encoded surrogate of three bytes gives
// three. The InvalidBytes literal is split because \xfe followed directly by b would be read as
// one longer hex escape.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonEscape,
    ::testing::Values(EscapeCase{"HtmlSafe", "a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
                      EscapeCase{"HtmlAsIs", "a<b>&c", false, R"("a<b>&c")"},
                      EscapeCase{"ShortEscapes", "q\"b\\\n\t\x01", true, R"("q\"b\\\n\t\u0001")"},
                      EscapeCase{"LineSeparators", "\xe2\x80\xa8|\xe2\x80\xa9", false,
                                 R"("\u2028|\u2029")"},
                      EscapeCase{"Utf8AsIs", "ok \xc3\xa9", true, "\"ok \xc3\xa9\""},
                      // One replacement per invalid byte.
                      EscapeCase{"InvalidBytes",
                                 "a\xff\xfe"
                                 "b",
                                 true, R"("a\ufffd\ufffdb")"},
                      EscapeCase{"CutSequence", "\xe2\x80", true, R"("\ufffd\ufffd")"},
                      EscapeCase{"Surrogate", "\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"}),
    [](const auto& info) { return info.param.name; });

TEST(JsonWriterTest, IndentedLayoutAndEmptyContainers) {
  json::Writer w({.html_escape = true, .indent = 2});
  w.BeginObject().Key("items").BeginArray();
  w.BeginObject().Key("n").Int(3).Key("f").Double(1.5).EndObject();
  // Empty containers stay on one line as [] and {} even when indenting is on.
  w.EndArray().Key("empty").BeginArray().EndArray().Key("obj").BeginObject().EndObject();
  w.Key("null").Null().Key("yes").Bool(true).EndObject();
  EXPECT_EQ(w.Text(),
            "{\n  \"items\": [\n    {\n      \"n\": 3,\n      \"f\": 1.5\n    }\n  ],\n"
            "  \"empty\": [],\n  \"obj\": {},\n  \"null\": null,\n  \"yes\": true\n}");
  // The default writer adds no whitespace, and a whole double such as 3 is written without a
  // fraction.
  json::Writer c;
  c.BeginObject().Key("a").BeginArray().Int(1).Int(2).EndArray().Key("d").Double(3).EndObject();
  EXPECT_EQ(c.Text(), R"({"a":[1,2],"d":3})");
}

TEST(JsonWriterTest, Doubles) {
  auto text = [](double d) {
    std::string s;
    json::AppendDouble(s, d);
    return s;
  };
  EXPECT_EQ(text(0), "0");
  EXPECT_EQ(text(12.25), "12.25");
  // Very large and very small values switch to exponent form, with a sign on positive exponents
  // and no zero padding: 1e-7, not 1e-07.
  EXPECT_EQ(text(1e21), "1e+21");
  EXPECT_EQ(text(1e-7), "1e-7");
  EXPECT_EQ(text(123456789.5), "123456789.5");
}

TEST(ParseDecimal, AcceptsTheWholeInt64RangeAndNoMore) {
  EXPECT_EQ(ParseDecimal("9223372036854775807").value(), INT64_MAX);
  // The negative side reaches one further than the positive, so the digits 9223372036854775808 are
  // valid with a minus sign and out of range without it.
  EXPECT_EQ(ParseDecimal("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseDecimal("9223372036854775808").error().Message(),
            "parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(ParseDecimal("").error().Message(), "parsing \"\": invalid syntax");
  // A sign with no digits is a syntax error, not zero.
  EXPECT_EQ(ParseDecimal("+").error().Message(), "parsing \"+\": invalid syntax");
}

}  // namespace
}  // namespace segmill
