// The text of ffmpeg's concat-list input: one "file '<path>'" line per segment.
//
// Inside single quotes the list format takes every character literally except
// the quote itself, which is written as '\'' (close the quote, an escaped
// quote, reopen). A line break cannot be quoted at all: the list is read line
// by line, so a path holding one would end its line early and could start a
// directive of its own. Such paths are refused, never written.
//
// Thread safety: stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "pkg/runtime/error.h"

namespace segmill::processing {

// Whether `text` holds a line feed or a carriage return.
bool HasLineBreak(std::string_view text);

// "file '<path>'\n" with every single quote of the path escaped. Errors for a
// path with a line break in it.
Result<std::string> ConcatListLine(std::string_view path);

}  // namespace segmill::processing
