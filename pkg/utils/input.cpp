#include "pkg/utils/input.h"

#include <unistd.h>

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
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

}  // namespace segmill::utils
