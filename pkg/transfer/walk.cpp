/*
 * Walks a folder tree depth first, handing each entry to a callback, and cuts a base folder off a
 * path. Problems go to the callback too, so one bad entry does not stop the rest.
 */
#include "pkg/transfer/walk.h"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/utils/dir_listing.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {

namespace {

EntryInfo InfoOf(const struct stat& st) {
  return EntryInfo{
      .is_dir = S_ISDIR(st.st_mode),
      .is_regular = S_ISREG(st.st_mode),
      .size = static_cast<int64_t>(st.st_size),
      .mod_time = Time::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                      st.st_mtim.tv_nsec)};
}

void Walk(const std::string& path, const EntryInfo& info, const WalkFunc& fn) {
  // The folder is reported before it is listed, so a callback can act on it before its contents
  // are read.
  fn(path, info, std::nullopt);
  if (!info.is_dir) return;
  auto entries = utils::ListDir(path);
  if (!entries) {
    fn(path, info, entries.error());
    return;
  }
  for (const auto& entry : *entries) {
    std::string child = utils::SafeJoin(path, {entry.Name});
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) {
      // An entry can vanish between listing and lstat; it is reported with empty info and its
      // siblings still follow.
      fn(child, EntryInfo{}, Error::FromErrno(errno, "lstat", child));
      continue;
    }
    Walk(child, InfoOf(st), fn);
  }
}

}  // namespace

void WalkTree(const std::string& root, const WalkFunc& fn, bool follow_root) {
  struct stat st {};
  const char* op = follow_root ? "stat" : "lstat";
  if ((follow_root ? ::stat(root.c_str(), &st) : ::lstat(root.c_str(), &st)) != 0) {
    fn(root, EntryInfo{}, Error::FromErrno(errno, op, root));
    return;
  }
  Walk(root, InfoOf(st), fn);
}

Result<std::string> RelativePath(const std::string& base, const std::string& path) {
  std::string b = utils::CleanPath(base);
  std::string p = utils::CleanPath(path);
  if (p == b) return std::string(".");
  // The closing slash keeps "/a/bc" from counting as below "/a/b". The root already ends in one.
  std::string prefix = b == "/" ? b : b + "/";
  if (p.rfind(prefix, 0) != 0) return Fail("cannot make " + path + " relative to " + base);
  return p.substr(prefix.size());
}

}  // namespace segmill::transfer
