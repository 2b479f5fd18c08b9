/*
 * Tests how a typed line becomes a choice among listed events. ParseEventChoice takes the text and
 * the number of events and gives an index or a NoEventChosen error. AskForEvent shows the list
 * through one callback, reads the answer through another and returns the chosen name, so no
 * terminal is needed here.
 */
#include "pkg/utils/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace segmill::utils {
namespace {

TEST(EventChoice, NumbersFromOneWithSurroundingSpace) {
  // Operators count from one and the result counts from zero, so "2" gives index 1.
  EXPECT_EQ(ParseEventChoice("2\n", 3).value(), 1u);
  EXPECT_EQ(ParseEventChoice("  2 \r\n", 3).value(), 1u);
  EXPECT_EQ(ParseEventChoice("+3", 3).value(), 2u);
  EXPECT_EQ(ParseEventChoice("1", 1).value(), 0u);
  // Whatever names no listed event is the operator's mistake, worded alike.
  for (const char* wrong : {"0", "4", "-1", "x", "1x", "2.0"}) {
    // The added space and newline must not reach the message: " 4\n" is quoted as "4".
    auto chosen = ParseEventChoice(std::string(" ") + wrong + "\n", 3);
    ASSERT_FALSE(chosen.has_value()) << wrong;
    EXPECT_EQ(chosen.error().Message(),
              std::string("no event chosen: \"") + wrong + "\" is not a number from 1 to 3");
    EXPECT_NE(chosen.error().As<NoEventChosen>(), nullptr);
  }
  // An empty line, or the end of input before anything was typed.
  for (const char* empty : {"", "\n", " \r\n"}) {
    auto chosen = ParseEventChoice(empty, 3);
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().Message(), "no event chosen");
    EXPECT_NE(chosen.error().As<NoEventChosen>(), nullptr);
  }
}

TEST(EventPrompt, ListsTheEventsFromOneAndReturnsTheChosenOne) {
  std::string shown;
  auto chosen = AskForEvent(
      {"a", "b", "c"}, [] { return std::string(" 2\n"); },
      [&](std::string_view text) { shown += text; });
  EXPECT_EQ(chosen.value(), "b");
  EXPECT_EQ(shown, "Multiple events found, please select one:\n1. a\n2. b\n3. c\n");
  // With two events "3" is one past the end, and the range in the message follows the list's size.
  auto refused = AskForEvent(
      {"a", "b"}, [] { return std::string("3\n"); }, [](std::string_view) {});
  EXPECT_EQ(refused.error().Message(), "no event chosen: \"3\" is not a number from 1 to 2");
}

}  // namespace
}  // namespace segmill::utils
