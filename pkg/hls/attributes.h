// The small grammars inside playlist tags: attribute lists and the scalar
// values (integers, decimals, hex, resolutions, byte ranges, date-times) that
// tags and attributes carry. Used by the decoder; kept apart so each grammar
// can be tested and fuzzed on its own.
//
// Every parser is linear in its input and never throws; numbers that do not
// fit their type are refused rather than wrapped.
//
// Thread safety: all functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/error.h"

namespace segmill::hls {

struct Attribute {
  std::string name;
  std::string value;    // without the quotes of a quoted string
  bool quoted = false;  // the value was a quoted string
};

// The attribute-list grammar; errors read "attribute list: ...".
Result<std::vector<Attribute>> ParseAttributes(std::string_view text);

// "[0-9]+" that fits 64 bits.
std::optional<uint64_t> ParseDecimalInteger(std::string_view text);
// Digits with at most one '.', at least one digit; a leading '-' only when
// `allow_sign`. No exponent, no '+'. Values beyond a double's range fail.
std::optional<double> ParseDecimalFloat(std::string_view text, bool allow_sign = false);
// "0x" or "0X" and 1..max_digits hex digits (any number when max_digits is 0).
bool IsHexSequence(std::string_view text, std::size_t max_digits = 0);
// "<width>x<height>", both decimal integers.
bool IsDecimalResolution(std::string_view text);

// "<length>[@<offset>]".
struct RawByteRange {
  uint64_t length = 0;
  std::optional<uint64_t> offset;
};
std::optional<RawByteRange> ParseRawByteRange(std::string_view text);

// "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm|+hhmm|+hh)" with fields in
// range; the date-time texts of program dates and date ranges.
bool IsDateTime(std::string_view text);

// Well-formed UTF-8 without overlong forms, surrogates or code points past
// U+10FFFF.
bool IsValidUtf8(std::string_view text);

}  // namespace segmill::hls
