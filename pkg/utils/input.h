// Reading an operator's answer from standard input.
//
// Thread safety: reads standard input; call from one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/runtime/error.h"

namespace segmill::utils {

// Standard input up to and including the first line feed, or to its end. A
// read error ends the line: whatever came before it is returned. Reads one
// byte at a time so that nothing after the line is taken from the stream.
std::string ReadStdinLine();

// `text` without leading and trailing characters from `space`.
std::string_view TrimSpace(std::string_view text, std::string_view space = " \t\r\n");

// Payload of the error for an answer that names no listed event, found with
// As<NoEventChosen>: the operator's mistake, not the program's.
struct NoEventChosen {};

// Which of `count` listed events the operator's answer names, from 0. An
// empty answer is the error "no event chosen"; one that is not a number, or
// not one of the numbers listed, "no event chosen: "x" is not a number from
// 1 to 3". Both carry NoEventChosen.
Result<size_t> ParseEventChoice(std::string_view answer, size_t count);

// Offers `events` through `out` ("Multiple events found, please select one:"
// and one numbered line each, from 1) and returns the one named by the answer
// `read_line` gives. Errors as ParseEventChoice.
Result<std::string> AskForEvent(const std::vector<std::string>& events,
                                const std::function<std::string()>& read_line,
                                const std::function<void(std::string_view)>& out);

}  // namespace segmill::utils
