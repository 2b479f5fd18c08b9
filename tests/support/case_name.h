// Names for the cases of parameterised tests, so that a test reads as its
// case (Names/SequenceNumber.IsRead/media_0042_ts) rather than as a number
// or a byte dump of its parameter.
#pragma once

#include <string>
#include <string_view>

namespace segmill::testing {

// `text` as a test name: every byte other than a letter, a digit or "_"
// becomes "_", and leading ones are dropped; "empty" when nothing is left.
// Different texts can give one name: a table keys its cases by a field that
// keeps them apart, or names them.
inline std::string CaseName(std::string_view text) {
  std::string name;
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep || !name.empty()) name += keep ? static_cast<char>(c) : '_';
  }
  return name.empty() ? "empty" : name;
}

// A name generator for INSTANTIATE_TEST_SUITE_P: CaseName of `key(param)`.
template <typename Key>
auto NameBy(Key key) {
  return [key](const auto& info) { return CaseName(key(info.param)); };
}

}  // namespace segmill::testing
