// The grammars inside tags: attribute lists and scalar values.
#include "pkg/hls/attributes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/hls/m3u8.h"

namespace segmill::hls {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

TEST(AttributeListTest, QuotedValuesKeepCommasAndEqualsAndLoseQuotes) {
  auto list = ParseAttributeList(
      R"(BANDWIDTH=1280000,CODECS="avc1.4d401f,mp4a.40.2",URI="a.m3u8?x=1,y=2",NAME="",IV=0x0A)");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_THAT(*list,
              ElementsAre(Pair("BANDWIDTH", "1280000"), Pair("CODECS", "avc1.4d401f,mp4a.40.2"),
                          Pair("URI", "a.m3u8?x=1,y=2"), Pair("NAME", ""), Pair("IV", "0x0A")));
}

TEST(AttributeListTest, RecordsWhetherAValueWasQuoted) {
  auto attrs = ParseAttributes(R"(A=NONE,B="NONE")");
  ASSERT_TRUE(attrs.has_value());
  ASSERT_EQ(attrs->size(), 2u);
  EXPECT_FALSE((*attrs)[0].quoted);
  EXPECT_TRUE((*attrs)[1].quoted);
  EXPECT_EQ((*attrs)[1].value, "NONE");
}

struct BadList {
  std::string_view name;
  std::string_view text;
  std::string_view message;  // expected part of the error text
  friend void PrintTo(const BadList& b, std::ostream* os) { *os << b.name; }
};

class AttributeListErrorTest : public ::testing::TestWithParam<BadList> {};

TEST_P(AttributeListErrorTest, Fails) {
  auto list = ParseAttributeList(GetParam().text);
  ASSERT_FALSE(list.has_value()) << "accepted: " << GetParam().text;
  EXPECT_THAT(list.error().Message(), HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, AttributeListErrorTest,
    ::testing::Values(BadList{"Empty", "", "empty"},
                      BadList{"LowercaseName", "bandwidth=1", "name expected at offset 0"},
                      BadList{"NameWithoutValue", "BANDWIDTH", "'=' expected after BANDWIDTH"},
                      BadList{"EmptyValue", "A=,B=2", "empty value of A"},
                      BadList{"EmptyName", "=1", "name expected"},
                      BadList{"TrailingComma", "A=1,", "trailing ','"},
                      BadList{"LeadingComma", ",A=1", "name expected at offset 0"},
                      BadList{"DoubleComma", "A=1,,B=2", "name expected at offset 4"},
                      BadList{"UnclosedQuote", R"(A=1,CODECS="avc1,B=2)",
                              "unterminated quoted value of CODECS at offset 11"},
                      BadList{"TextAfterQuote", R"(A="x"y)", "',' expected at offset 5"},
                      BadList{"QuoteInsideUnquoted", R"(A=x"y")", "quote inside unquoted"},
                      BadList{"SpaceAfterComma", "A=1, B=2", "name expected at offset 4"},
                      BadList{"SpaceInValue", "A=1 ,B=2", "whitespace"},
                      BadList{"SpaceBeforeEquals", "A =1", "'=' expected"},
                      BadList{"LineBreakInQuotes", "A=\"x\ny\"", "line break"},
                      BadList{"CarriageReturnInQuotes", "A=\"x\ry\"", "line break"},
                      BadList{"RepeatedName", "A=1,B=2,A=3", "repeated attribute A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScalarTest, DecimalIntegerCoversTheFull64BitsAndNoMore) {
  EXPECT_EQ(ParseDecimalInteger("0"), 0u);
  EXPECT_EQ(ParseDecimalInteger("007"), 7u);
  EXPECT_EQ(ParseDecimalInteger("18446744073709551615"), 18446744073709551615u);
  for (std::string_view bad :
       {"18446744073709551616", "99999999999999999999999", "", "-1", "+1", "1.0", " 1", "0x10"}) {
    EXPECT_EQ(ParseDecimalInteger(bad), std::nullopt) << bad;
  }
}

TEST(ScalarTest, DecimalFloatHasNoExponentAndOnlyAnOptionalMinus) {
  EXPECT_EQ(ParseDecimalFloat("10"), 10.0);
  EXPECT_EQ(ParseDecimalFloat("9.009"), 9.009);
  EXPECT_EQ(ParseDecimalFloat("-2.5", true), -2.5);
  for (std::string_view bad : {"", ".", "-", "1e3", "1.2.3", "+1", "inf", "nan", "0x1p3", "1,5"}) {
    EXPECT_EQ(ParseDecimalFloat(bad, true), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseDecimalFloat("-2.5"), std::nullopt);
  // Without an exponent a double overflows only after 309 digits; that must
  // fail cleanly rather than give infinity.
  EXPECT_EQ(ParseDecimalFloat(std::string(400, '9')), std::nullopt);
}

TEST(ScalarTest, HexResolutionAndByteRange) {
  EXPECT_TRUE(IsHexSequence("0x0123456789abcdefABCDEF"));
  EXPECT_TRUE(IsHexSequence("0X1"));
  EXPECT_FALSE(IsHexSequence("0x"));
  EXPECT_FALSE(IsHexSequence("0x12G"));
  EXPECT_FALSE(IsHexSequence("12"));
  EXPECT_TRUE(IsHexSequence("0x" + std::string(32, 'F'), 32));
  EXPECT_FALSE(IsHexSequence("0x" + std::string(33, 'F'), 32));

  EXPECT_TRUE(IsDecimalResolution("1920x1080"));
  for (std::string_view bad : {"1920", "1920X1080", "x1080", "1920x", "1920x1080x2", "-1x2"}) {
    EXPECT_FALSE(IsDecimalResolution(bad)) << bad;
  }

  auto range = ParseRawByteRange("1000@20");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->length, 1000u);
  EXPECT_EQ(range->offset, 20u);
  range = ParseRawByteRange("1000");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->offset, std::nullopt);
  for (std::string_view bad : {"", "@5", "5@", "5@6@7", "a@1", "18446744073709551616"}) {
    EXPECT_EQ(ParseRawByteRange(bad), std::nullopt) << bad;
  }
}

TEST(ScalarTest, DateTimeChecksShapeAndFieldRanges) {
  for (std::string_view good :
       {"2024-02-29T23:59:60Z", "2010-02-19T14:54:23.031+08:00", "2010-02-19T14:54:23-0330",
        "2010-02-19T14:54:23+05", "2010-02-19t14:54:23.5z"}) {
    EXPECT_TRUE(IsDateTime(good)) << good;
  }
  for (std::string_view bad :
       {"", "2010-02-19", "2010-02-19T14:54Z", "2010-02-19T14:54:23", "2023-02-29T00:00:00Z",
        "2010-13-01T00:00:00Z", "2010-00-01T00:00:00Z", "2010-04-31T00:00:00Z",
        "2010-02-19T24:00:00Z", "2010-02-19 14:54:23Z", "2010-02-19T14:54:23.Z",
        "2010-02-19T14:54:23+5:00", "2010-02-19T14:54:23+05:0", "2010-02-19T14:54:23Zjunk"}) {
    EXPECT_FALSE(IsDateTime(bad)) << bad;
  }
}

TEST(ScalarTest, Utf8RejectsMalformedSequences) {
  EXPECT_TRUE(IsValidUtf8("plain"));
  EXPECT_TRUE(IsValidUtf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5"));
  for (std::string_view bad : {
           std::string_view("\x80"),              // lone continuation byte
           std::string_view("\xC0\x80"),          // overlong NUL
           std::string_view("\xE0\x80\x80"),      // overlong 3-byte
           std::string_view("\xED\xA0\x80"),      // surrogate
           std::string_view("\xF4\x90\x80\x80"),  // past U+10FFFF
           std::string_view("\xE2\x82"),          // truncated
           std::string_view("\xC3("),             // bad continuation
       }) {
    EXPECT_FALSE(IsValidUtf8(bad));
  }
}

}  // namespace
}  // namespace segmill::hls
