/*
 * Feeds argument lists to a FlagSet and compares the values, leftover arguments, errors and usage
 * text it gives. ParseArgs defines one text flag and one switch, parses the list and copies the
 * results into a Parsed, which both the form checks and the error table read. The usage test
 * defines the same flags on a set of its own and parses nothing.
 */
#include <gtest/gtest.h>

#include "pkg/text/flags.h"

namespace segmill::flags {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string error;
  std::string url;
  bool debug;
  std::vector<std::string> rest;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  FlagSet fs("segmill");
  // String and Bool hand back references that Parse writes through later. Binding them as plain
  // values would keep the defaults, whatever the arguments say.
  std::string& url = fs.String("url", "", "M3U8 playlist URL");
  bool& debug = fs.Bool("debug", false, "Enable debug mode");
  auto r = fs.Parse(args);
  return {r.outcome, r.error, url, debug, fs.Args()};
}

TEST(FlagsTest, FormsOfFlagsAndSwitches) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ParseArgs({"-url", "http://x"}).url, "http://x");
  EXPECT_EQ(ParseArgs({"-url=http://x?a=b"}).url, "http://x?a=b");
  EXPECT_EQ(ParseArgs({"--url", "u"}).url, "u");
  EXPECT_EQ(ParseArgs({"-url", "-debug"}).url, "-debug");  // a text flag takes the next argument
  EXPECT_TRUE(ParseArgs({"-debug"}).debug);
  EXPECT_TRUE(ParseArgs({"-debug=true"}).debug);
  // The form with = is what lets a switch be turned off again after an earlier argument turned it
  // on.
  EXPECT_FALSE(ParseArgs({"-debug", "-debug=false"}).debug);
  EXPECT_EQ(ParseArgs({"-url", "a", "-url", "b"}).url, "b");  // the last one wins
  // Parsing stops at the first non-flag argument.
  Parsed p = ParseArgs({"x", "-debug"});
  EXPECT_FALSE(p.debug);
  EXPECT_EQ(p.rest, (V{"x", "-debug"}));
  // The -- ends the flags and is itself dropped from the leftovers, whereas a plain argument that
  // stops parsing, like x above, stays in them.
  p = ParseArgs({"-debug", "--", "-url", "u"});
  EXPECT_TRUE(p.debug);
  EXPECT_EQ(p.rest, (V{"-url", "u"}));
}

struct ErrorCase {
  std::string name;
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string error;
};

class FlagErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FlagErrors, AreReported) {
  Parsed p = ParseArgs(GetParam().args);
  EXPECT_EQ(p.outcome, GetParam().outcome);
  EXPECT_EQ(p.error, GetParam().error);
}

// Help is an outcome of its own with an empty error text, so a caller can tell it from a mistake.
// Both -h and -help are recognised although ParseArgs defines neither.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagErrors,
    ::testing::Values(
        ErrorCase{"Unknown",
                  {"-nosuch"},
                  FlagSet::Outcome::kError,
                  "flag provided but not defined: -nosuch"},
        ErrorCase{"BadBoolean",
                  {"-debug=maybe"},
                  FlagSet::Outcome::kError,
                  "invalid boolean value \"maybe\" for -debug: parse error"},
        ErrorCase{
            "MissingValue", {"-url"}, FlagSet::Outcome::kError, "flag needs an argument: -url"},
        ErrorCase{"ThreeDashes", {"---url"}, FlagSet::Outcome::kError, "bad flag syntax: ---url"},
        ErrorCase{"NoName", {"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
        ErrorCase{"H", {"-h"}, FlagSet::Outcome::kHelp, ""},
        ErrorCase{"Help", {"-help"}, FlagSet::Outcome::kHelp, ""}),
    [](const auto& info) { return info.param.name; });

TEST(FlagsTest, UsageListsFlagsByName) {
  FlagSet fs("segmill");
  fs.String("url", "", "M3U8 playlist URL");
  fs.Bool("debug", false, "Enable debug mode");
  // The list is sorted by name: url was defined first, yet debug comes first. The text flag shows
  // the word "string" after its name, and the switch shows none.
  EXPECT_EQ(fs.Usage(),
            "Usage of segmill:\n  -debug\n    \tEnable debug mode\n  -url string\n    \tM3U8 "
            "playlist URL\n");
}

}  // namespace
}  // namespace segmill::flags
