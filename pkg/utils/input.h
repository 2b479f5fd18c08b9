// Reading an operator's answer from standard input.
//
// Thread safety: reads standard input; call from one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace segmill::utils {

// Standard input up to and including the first line feed, or to its end. A
// read error ends the line: whatever came before it is returned. Reads one
// byte at a time so that nothing after the line is taken from the stream.
std::string ReadStdinLine();

// `text` without leading and trailing characters from `space`.
std::string_view TrimSpace(std::string_view text, std::string_view space = " \t\r\n");

}  // namespace segmill::utils
