// Small path helpers shared by the recorder, the transfer service and the
// processing service. Paths use "/" as their only separator and are joined and
// cleaned lexically.
//
// Thread safety: stateless; safe for concurrent use.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/runtime/error.h"

namespace segmill::utils {

// Lexical cleaning: repeated separators, "." elements, ".." elements with their
// parent and a trailing "/" removed; an empty result becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty parts joined with "/" and cleaned. Does not keep the result
// inside `base`.
std::string SafeJoin(std::string_view base, std::initializer_list<std::string_view> elements);
std::string SafeJoin(std::string_view base, const std::vector<std::string>& elements);

// Creates `path` with its missing parents (0755); an existing folder is
// success. The error is the operating system's for the element that failed
// ("mkdir <element>: <reason>").
Status MkdirAll(const std::string& path);
// MkdirAll whose error reads "failed to create directory <dir>: <reason>".
Status EnsureDir(const std::string& dir);

// False only when the operating system says the path does not exist.
bool PathExists(const std::string& path);

// Creates the folder of `file_path` and probes that a file can be written there.
Status ValidateWritablePath(const std::string& file_path);

// Everything before the last "/", cleaned; "." when there is none.
std::string DirName(std::string_view path);
// Everything after the last "/".
std::string BaseName(std::string_view path);

}  // namespace segmill::utils

namespace segmill::utils {
// Whether `name`, joined under a root folder, stays inside it: false for names
// that clean to ".." or begin with "../".
bool StaysInside(std::string_view name);

// The longest event name: its files' names ("<event>.json", the joined
// "<event>.mp4" under a temporary name, "<event>.audio.part<n>.mp4") must
// stay within the 255 bytes a file name may have.
inline constexpr size_t kMaxEventNameBytes = 200;

// An event is one plain folder name, the same under the recordings folder, on
// the share and under the output folder, so that every run finds it where
// another left it. Refused, with the reason: an empty name; one starting with
// "." (".", "..", and the hidden names of temporary files); one holding "/"
// or a control character; one longer than kMaxEventNameBytes.
Status CheckEventName(std::string_view name);
}  // namespace segmill::utils
