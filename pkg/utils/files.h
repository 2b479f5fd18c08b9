// Whole-file reads, appends, and crash-safe replacement of small files.
//
// ReplaceFile writes the new text under a hidden temporary name beside the
// file, flushes it and renames it into place, so a reader, or a restart after
// a crash or a full disk in the middle, finds either the old text or the new
// one, never a torn or empty file. The temporary name starts with a dot, so
// the file watcher, which ignores hidden names, never queues it.
//
// Thread safety: stateless; two writers of one path at once must be
// serialised by their caller (the last rename wins whole).
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "pkg/runtime/error.h"

namespace segmill::utils {

// Writes all of `data` to `fd`, retrying short writes and EINTR. `path` names
// the file in the error.
Status WriteAll(int fd, std::string_view data, std::string_view path);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// Appends `text` to the existing file `path` in one write where it can. A
// write that fails part way is cut back off, so the file never keeps half of
// it. Errors: the file does not exist (kNotExist), or cannot be written.
Status AppendFile(const std::string& path, std::string_view text);

// The hidden temporary name ReplaceFile writes before renaming: ".<name>.tmp"
// in the same folder.
std::string TemporaryNameFor(std::string_view path);

// Whether ReplaceFile syncs the folder too, which makes the rename itself
// durable at once. With kLater the caller calls SyncFileSystem soon after: a
// crash in between still leaves the old text or the new one, whole (the text
// is synced before the rename either way), and a run that closes ten thousand
// files at once syncs their folders once instead of ten thousand times.
enum class FolderSync { kNow, kLater };

// Replaces `path` with `text`, created with `mode` (before the umask).
Status ReplaceFile(const std::string& path, std::string_view text, mode_t mode = 0666,
                   FolderSync folder = FolderSync::kNow);

// Writes out everything written so far to the file system that holds `path`.
Status SyncFileSystem(const std::string& path);

}  // namespace segmill::utils
