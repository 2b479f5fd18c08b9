/*
 * Reads a folder through a directory stream and returns its entries sorted. Any failure to open or
 * read gives an error and no partial list.
 */
#include "pkg/utils/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace segmill::utils {

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  DIR* raw = ::fdopendir(fd);
  if (raw == nullptr) {
    // Saved first, because close may overwrite errno. The descriptor is still ours here; after
    // success closedir closes it.
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "open", path));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);

  std::vector<DirEntry> entries;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* ent = ::readdir(dir.get())) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out of the listing.
      struct stat st {};
      // An entry whose type cannot be found out counts as not a folder.
      is_dir = ::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    entries.push_back({.Name = std::move(name), .IsDir = is_dir});
    errno = 0;
  }
  if (errno != 0) return Fail(Error::FromErrno(errno, "readdirent", path));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return entries;
}

}  // namespace segmill::utils
