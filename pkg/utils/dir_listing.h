// Reading one folder: its entries, sorted by name byte by byte,
// each marked as folder or not.
//
// A symbolic link counts as what it is, not as what it points at, so a link to
// a folder is not taken for a folder.
//
// Thread safety: stateless; safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "pkg/runtime/error.h"

namespace segmill::utils {

struct DirEntry {
  std::string Name;
  bool IsDir = false;
};

// The entries of `path` without "." and "..", in name order. Errors: "open
// <path>: <reason>" when the folder cannot be opened.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

}  // namespace segmill::utils
