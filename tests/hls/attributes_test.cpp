// The grammars inside tags: attribute lists and scalar values.
#include "pkg/hls/attributes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace segmill::hls {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// One input for ParseAttributes with its expected result. The fields are filled by position, so
// their order matters to every row of the table below.
struct ListCase {
  std::string_view name;
  std::string_view text;
  // name=value per attribute, quoted values in quotes.
  std::vector<std::string> want;
  // How many messages the parse must add. A row that leaves it out demands a silent parse, so
  // oddities such as empty items must pass without a message.
  std::size_t problems = 0;
  friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }
};

class AttributeListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(AttributeListTest, ReadsWhatPlayersRead) {
  std::vector<std::string> problems;
  std::vector<std::string> got;
  for (const Attribute& a : ParseAttributes(GetParam().text, &problems)) {
    // The quotes are put back so that the comparison also covers the quoted flag: NAME="" comes
    // out as NAME="" and a bare A= as A=, though both values are empty.
    got.push_back(a.name + "=" + (a.quoted ? "\"" + a.value + "\"" : a.value));
  }
  EXPECT_THAT(got, ElementsAreArray(GetParam().want));
  EXPECT_THAT(problems, SizeIs(GetParam().problems)) << ::testing::PrintToString(problems);
}

// A comma ends an unquoted value, so CODECS=avc1,mp4a.40.2,B=2 gives CODECS=avc1, then an item
// without an equals sign that is dropped as the one problem, then B=2.
INSTANTIATE_TEST_SUITE_P(
    Table, AttributeListTest,
    ::testing::Values(
        ListCase{"QuotedValuesKeepCommasAndEquals",
                 R"(BANDWIDTH=1280000,CODECS="avc1.4d401f,mp4a.40.2",URI="a.m3u8?x=1,y=2",NAME="")",
                 {"BANDWIDTH=1280000", R"(CODECS="avc1.4d401f,mp4a.40.2")",
                  R"(URI="a.m3u8?x=1,y=2")", R"(NAME="")"}},
        ListCase{"Empty", "", {}},
        ListCase{
            "BlanksAroundItemsAndTrailingComma", " A = 1 ,\tB=\"x y\" , ", {"A=1", R"(B="x y")"}},
        ListCase{"EmptyItems", ",A=1,,B=2,", {"A=1", "B=2"}},
        ListCase{"EmptyValue", "A=,B=2", {"A=", "B=2"}},
        ListCase{"LowerCaseNameKeptAsWritten", "bandwidth=1", {"bandwidth=1"}},
        ListCase{"RepeatedNameKeptTwice", "A=1,A=2", {"A=1", "A=2"}},
        ListCase{"UnquotedStringWithCommaLosesItsTail",
                 "CODECS=avc1,mp4a.40.2,B=2",
                 {"CODECS=avc1", "B=2"},
                 1},
        ListCase{"ItemWithoutName", "=1,B=2", {"B=2"}, 1},
        ListCase{"UnclosedQuoteRunsToTheEnd",
                 R"(A=1,CODECS="avc1,B=2)",
                 {"A=1", R"(CODECS="avc1,B=2")"},
                 1},
        ListCase{"TextAfterQuoteDropped", R"(A="x"y,B=2)", {R"(A="x")", "B=2"}, 1},
        ListCase{"QuoteInsideUnquotedKept", R"(A=x"y")", {R"(A=x"y")"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScalarTest, DecimalIntegerCoversTheFull64BitsAndNoMore) {
  EXPECT_EQ(ParseDecimalInteger("0"), 0u);
  EXPECT_EQ(ParseDecimalInteger("007"), 7u);
  EXPECT_EQ(ParseDecimalInteger("18446744073709551615"), 18446744073709551615u);
  // The first entry is one more than the largest 64-bit value and must be refused, not wrapped to
  // 0. Signs, blanks, fractions and hex are refused because the whole text has to be digits.
  for (std::string_view bad :
       {"18446744073709551616", "99999999999999999999999", "", "-1", "+1", "1.0", " 1", "0x10"}) {
    EXPECT_EQ(ParseDecimalInteger(bad), std::nullopt) << bad;
  }
}

TEST(ScalarTest, LeadingNumberReadsWhatStrtodReadsButNeverInfinity) {
  struct Case {
    std::string_view text;
    double value;
    // Characters consumed, sign included: "+2.5x" uses 4 and leaves the x to the caller.
    std::size_t used;
  };
  for (const Case& c : {Case{"10", 10, 2}, Case{"9.009,", 9.009, 5}, Case{"-1", -1, 2},
                        Case{"+2.5x", 2.5, 4}, Case{".5", 0.5, 2}, Case{"1e3", 1000, 3},
                        Case{"1280000.75", 1280000.75, 10}, Case{"10 tvg-id=x", 10, 2}}) {
    std::size_t used = 0;
    EXPECT_EQ(ParseLeadingNumber(c.text, &used), c.value) << c.text;
    EXPECT_EQ(used, c.used) << c.text;
  }
  for (std::string_view bad :
       {"", ".", "-", "+", "x1", "inf", "nan", "-inf", " 1", "1e999", "-.", "++1"}) {
    EXPECT_EQ(ParseLeadingNumber(bad), std::nullopt) << bad;
  }
  // No exponent here, but 400 digits exceed the range of a double, so this guards the overflow
  // path for plain digits.
  EXPECT_EQ(ParseLeadingNumber(std::string(400, '9')), std::nullopt);
}

TEST(ScalarTest, ByteRange) {
  auto range = ParseRawByteRange("1000@20");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->length, 1000u);
  EXPECT_EQ(range->offset, 20u);
  range = ParseRawByteRange(" 1000 ");
  ASSERT_TRUE(range.has_value());
  // A missing offset is reported as missing, not as 0, because its meaning depends on the range
  // before it.
  EXPECT_EQ(range->offset, std::nullopt);
  for (std::string_view bad : {"", "@5", "5@", "5@6@7", "a@1", "18446744073709551616"}) {
    EXPECT_EQ(ParseRawByteRange(bad), std::nullopt) << bad;
  }
}

TEST(ScalarTest, TrimBlanksTakesSpacesAndTabsOnly) {
  EXPECT_EQ(TrimBlanks(" \t a b\t "), "a b");
  // A carriage return is part of a line break, not a blank, so it has to survive.
  EXPECT_EQ(TrimBlanks("\r"), "\r");
  EXPECT_THAT(TrimBlanks("  "), IsEmpty());
}

}  // namespace
}  // namespace segmill::hls
