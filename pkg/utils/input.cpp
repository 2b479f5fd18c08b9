/*
 * Lets an operator pick one event from a numbered list. AskForEvent prints the list, takes one
 * line from its reader and has ParseEventChoice turn it into an index.
 */
#include "pkg/utils/input.h"

#include <unistd.h>

#include <fmt/format.h>

#include "pkg/text/decimal.h"

namespace segmill::utils {

std::string ReadStdinLine() {
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

std::string_view TrimSpace(std::string_view text, std::string_view space) {
  size_t begin = text.find_first_not_of(space);
  // Text made only of such characters ends here, so the search for the last one below always finds
  // something.
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

Result<size_t> ParseEventChoice(std::string_view answer, size_t count) {
  const std::string_view trimmed = TrimSpace(answer, " \t\n\v\f\r");
  if (trimmed.empty()) return Fail(Error::WithPayload(NoEventChosen{}, "no event chosen"));
  auto number = ParseDecimal(trimmed);
  // With a count of 3, " 2\n" gives index 1, while "0" and "4" are refused. Testing for less than
  // 1 first keeps a negative number from wrapping in the cast.
  if (!number || *number < 1 || static_cast<uint64_t>(*number) > count) {
    return Fail(Error::WithPayload(
        NoEventChosen{},
        fmt::format("no event chosen: {:?} is not a number from 1 to {}", trimmed, count)));
  }
  return static_cast<size_t>(*number - 1);
}

Result<std::string> AskForEvent(const std::vector<std::string>& events,
                                const std::function<std::string()>& read_line,
                                const std::function<void(std::string_view)>& out) {
  std::string listing = "Multiple events found, please select one:\n";
  for (size_t i = 0; i < events.size(); ++i) listing += fmt::format("{}. {}\n", i + 1, events[i]);
  out(listing);
  // With no input at all the answer is empty, which yields the NoEventChosen error.
  auto index = ParseEventChoice(read_line(), events.size());
  if (!index) return Fail(index.error());
  return events[*index];
}

}  // namespace segmill::utils
