// A walk over a folder tree in name order, for the file watcher and the scan
// of existing files. Entries below the root are reported with their own type
// and never followed: a link is neither a folder nor a regular file, so a
// link to a folder elsewhere is not walked and its files are never moved.
//
// Thread safety: stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pkg/runtime/error.h"
#include "pkg/text/timetext.h"

namespace segmill::transfer {

struct EntryInfo {
  bool is_dir = false;
  bool is_regular = false;
  int64_t size = 0;
  Time mod_time{};
};

// Called for the root and every entry below it. `err` is set when the entry
// could not be examined, or when a folder (reported once already) could not
// be listed; its contents are then skipped. The walk itself never fails.
using WalkFunc = std::function<void(const std::string& path, const EntryInfo& info,
                                    const std::optional<Error>& err)>;

// The root itself is followed when it is a link and `follow_root` is set
// (an event folder given by name may be one).
void WalkTree(const std::string& root, const WalkFunc& fn, bool follow_root = true);

// `path` relative to `base`, both clean; an error when `path` is not below it.
Result<std::string> RelativePath(const std::string& base, const std::string& path);

}  // namespace segmill::transfer
