/*
 * Builds one list line per path, checking for line breaks before any quoting is done.
 */
#include "pkg/processing/concat_list.h"

#include <fmt/format.h>

namespace segmill::processing {

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

Result<std::string> ConcatListLine(std::string_view path) {
  if (HasLineBreak(path)) {
    return Fail(fmt::format("path {:?} holds a line break and cannot be listed", path));
  }
  std::string line = "file '";
  for (char c : path) {
    if (c == '\'') {
      // The path it's is written as 'it'\''s', outer quotes included.
      line += R"('\'')";
    } else {
      line += c;
    }
  }
  line += "'\n";
  return line;
}

}  // namespace segmill::processing
