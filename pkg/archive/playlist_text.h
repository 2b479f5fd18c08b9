// The text pieces both the writer and the readers of recording playlists
// use: the comment lines that carry a segment's true number and epoch, file
// names as relative URIs, and the leniency of line and number reading. Inside
// pkg/archive only.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace segmill::archive {

// Comment lines players skip: the true number of the next segment after a
// hole, and the epoch of the segments that follow.
inline constexpr std::string_view kSequenceComment = "#SEGMILL-SEQUENCE:";
inline constexpr std::string_view kEpochComment = "#SEGMILL-EPOCH:";

// A file name as a relative URI: bytes that a URI reader would take for a
// query, a fragment or an escape, and everything outside printable ASCII, are
// percent-encoded.
void AppendEscapedUri(std::string& out, std::string_view name);
std::string EscapeUri(std::string_view name);
// Undoes percent-encoding; a '%' not followed by two hex digits stays.
std::string UnescapeUri(std::string_view uri);
// One name inside a folder: not empty, ".", "..", and without '/' or NUL.
bool IsPlainFileName(std::string_view name);
// Without leading blanks and tabs, and trailing blanks, tabs and a CR.
std::string_view Trim(std::string_view s);
// A whole decimal number, blanks around it allowed.
bool ParseUint(std::string_view text, uint64_t& out);

}  // namespace segmill::archive
