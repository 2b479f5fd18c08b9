/*
 * Reads, appends to and replaces files through POSIX descriptors, reporting failures as an Error
 * that names the step and the path. Appending and replacing both send their bytes through WriteAll
 * but undo a failure differently: an append truncates back to the old size, a replacement deletes
 * its temporary file and leaves the target alone.
 */
#include "pkg/utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/utils/paths.h"

namespace segmill::utils {

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", std::string(path)));
    }
    // After a short write only the rest is sent: if 4 of 10 bytes went out, the next pass offers
    // the last 6.
    data.remove_prefix(static_cast<size_t>(put));
  }
  return Ok();
}

Status AppendFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Built before the close, which may overwrite errno.
    Error err = Error::FromErrno(errno, "stat", path);
    ::close(fd);
    return Fail(err);
  }
  Status result = WriteAll(fd, text, path);
  // Cuts back to the size taken before the write, which is right only while nobody else appends to
  // the file.
  if (!result) (void)::ftruncate(fd, st.st_size);
  ::close(fd);
  return result;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      Error err = Error::FromErrno(errno, "read", path);
      ::close(fd);
      return Fail(err);
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

std::string TemporaryNameFor(std::string_view path) {
  return DirName(path) + "/." + BaseName(path) + ".tmp";
}

Status ReplaceFile(const std::string& path, std::string_view text, mode_t mode, FolderSync folder) {
  const std::string tmp = TemporaryNameFor(path);
  // O_TRUNC empties a temporary file left by an interrupted run; mode counts only when the file is
  // created here.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", tmp));
  Status st = WriteAll(fd, text, tmp);
  // Each later step tests st first, so the earliest error is the one returned.
  if (st && ::fsync(fd) != 0) st = Fail(Error::FromErrno(errno, "sync", tmp));
  // Network file systems report late write errors at close.
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno(errno, "close", tmp));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Fail(Error::FromErrno(errno, "rename", path));
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (folder == FolderSync::kLater) return Ok();
  // Make the rename itself durable; a failure here leaves a good file behind.
  int dir = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Ok();
}

Status SyncFileSystem(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  Status st = Ok();
  // syncfs accepts any descriptor on the file system, so a read-only one will do and path may be a
  // folder.
  if (::syncfs(fd) != 0) st = Fail(Error::FromErrno(errno, "sync", path));
  ::close(fd);
  return st;
}

}  // namespace segmill::utils
