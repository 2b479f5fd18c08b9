#include "pkg/utils/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace segmill::utils {
namespace {

TEST(EventChoice, NumbersFromOneWithSurroundingSpace) {
  EXPECT_EQ(ParseEventChoice("2\n", 3).value(), 1u);
  EXPECT_EQ(ParseEventChoice("  2 \r\n", 3).value(), 1u);
  EXPECT_EQ(ParseEventChoice("+3", 3).value(), 2u);
  EXPECT_EQ(ParseEventChoice("1", 1).value(), 0u);
  for (const char* out_of_range : {"0\n", "4\n", "-1\n"}) {
    EXPECT_EQ(ParseEventChoice(out_of_range, 3).error().Message(), "invalid input") << out_of_range;
  }
  EXPECT_EQ(ParseEventChoice("x\n", 3).error().Message(),
            "failed to parse input: parsing \"x\": invalid syntax");
  // End of input before anything was typed.
  EXPECT_EQ(ParseEventChoice("", 3).error().Message(),
            "failed to parse input: parsing \"\": invalid syntax");
}

TEST(EventPrompt, ListsTheEventsFromOneAndReturnsTheChosenOne) {
  std::string shown;
  auto chosen = AskForEvent(
      {"a", "b", "c"}, [] { return std::string(" 2\n"); },
      [&](std::string_view text) { shown += text; });
  EXPECT_EQ(chosen.value(), "b");
  EXPECT_EQ(shown, "Multiple events found, please select one:\n1. a\n2. b\n3. c\n");
  auto refused = AskForEvent(
      {"a", "b"}, [] { return std::string("3\n"); }, [](std::string_view) {});
  EXPECT_EQ(refused.error().Message(), "invalid input");
}

}  // namespace
}  // namespace segmill::utils
