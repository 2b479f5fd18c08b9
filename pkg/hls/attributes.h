// The small grammars inside playlist tags: attribute lists and the numbers
// and byte ranges that tags and attributes carry. Used by the decoder; kept
// apart so each grammar can be tested and fuzzed on its own.
//
// The attribute list is read the way widely used players read it: blanks
// around items and empty items are ignored, and an item that cannot be read
// is skipped rather than failing the whole list. The scalar parsers are exact
// and leave leniency to the caller, which knows what a wrong guess would cost.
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

namespace segmill::hls {

struct Attribute {
  std::string name;
  std::string value;    // without the quotes of a quoted string
  bool quoted = false;  // the value was a quoted string
};

// Splits NAME=VALUE items separated by commas. Blanks (spaces, tabs) around
// names, values and commas, empty items and a trailing comma are ignored. A
// quoted value keeps everything up to its closing quote, commas included; an
// unclosed one runs to the end of the text. An unquoted value runs to the
// next comma. Anything between a closing quote and the next comma is dropped.
// An item without '=' or without a name is skipped. Names are kept as written
// and a repeated name is kept twice (lookups take the first). Every skipped
// or repaired item adds one short description to `problems` when given.
std::vector<Attribute> ParseAttributes(std::string_view text,
                                       std::vector<std::string>* problems = nullptr);

// "[0-9]+" that fits 64 bits.
std::optional<uint64_t> ParseDecimalInteger(std::string_view text);

// The number a text starts with: an optional sign, digits with an optional
// fraction and exponent, as strtod reads them but independent of the locale.
// `used` receives the count of characters read. Infinite and NaN results, and
// texts that start with anything else, give nothing.
std::optional<double> ParseLeadingNumber(std::string_view text, std::size_t* used = nullptr);

// "<length>[@<offset>]", both decimal integers.
struct RawByteRange {
  uint64_t length = 0;
  std::optional<uint64_t> offset;
};
std::optional<RawByteRange> ParseRawByteRange(std::string_view text);

// Spaces and tabs removed from both ends.
std::string_view TrimBlanks(std::string_view text);

}  // namespace segmill::hls
