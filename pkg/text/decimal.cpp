/*
 * Turns operator text into a signed 64-bit integer, or into an error that quotes the text.
 */
#include "pkg/text/decimal.h"

#include <fmt/format.h>

namespace segmill {

Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool valid = !digits.empty();
  for (char c : digits) valid = valid && c >= '0' && c <= '9';
  if (!valid) return Fail(fmt::format("parsing \"{}\": invalid syntax", text));

  // Accumulating towards the negative end reaches the smallest int64 as well.
  int64_t value = 0;
  for (char c : digits) {
    int64_t d = c - '0';
    // The division truncates towards zero, so the bound is the smallest value for which value * 10
    // - d still fits. With d = 8 it is -922337203685477580, which reaches INT64_MIN exactly; with
    // d = 9 it is one higher.
    if (value < (INT64_MIN + d) / 10) {
      return Fail(fmt::format("parsing \"{}\": value out of range", text));
    }
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == INT64_MIN) return Fail(fmt::format("parsing \"{}\": value out of range", text));
    value = -value;
  }
  return value;
}

}  // namespace segmill
