// Decimal integers as operators and file names write them.
//
// Thread safety: pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/runtime/error.h"

namespace segmill {

// A decimal integer with an optional sign and nothing else. Errors:
// `parsing "<text>": invalid syntax` and `parsing "<text>": value out of range`.
Result<int64_t> ParseDecimal(std::string_view text);

}  // namespace segmill
