#include "pkg/transfer/playlist_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace segmill::transfer {

namespace {

// Bytes read at once: a playlist read whole after a replacement is taken in
// pieces of this size, never held whole.
constexpr size_t kChunk = size_t{64} << 10;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool PlaylistTail::endsWithSeen(int fd) const {
  std::string there(seen_.size(), '\0');
  const auto at = static_cast<off_t>(offset_ - seen_.size());
  ssize_t n = 0;
  do {
    n = ::pread(fd, there.data(), there.size(), at);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(there.size()) && there == seen_;
}

Result<PlaylistTail::Read> PlaylistTail::Next(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    known_ = false;
    return Fail(Error::FromErrno(errno, "open", path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    known_ = false;
    return Fail(Error(fmt::format("{} is not a regular file", path)));
  }
  Read read;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (!known_ || st.st_dev != dev_ || st.st_ino != ino_ || size < offset_ ||
      !endsWithSeen(fd.get())) {
    read.from_start = true;
    known_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    offset_ = 0;
    seen_.clear();
    reader_ = {};
  }
  // Read to the end as it is now: bytes appended meanwhile are read too, and
  // a batch cut short by the end is kept by the reader.
  std::string buf(kChunk, '\0');
  for (;;) {
    const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(offset_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      known_ = false;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    offset_ += static_cast<uint64_t>(n);
    const std::string_view got(buf.data(), static_cast<size_t>(n));
    seen_.append(got.substr(got.size() - std::min(got.size(), kSeen)));
    seen_.erase(0, seen_.size() - std::min(seen_.size(), kSeen));
    read.bytes += static_cast<uint64_t>(n);
    if (auto fed = reader_.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), read.entries);
        !fed) {
      known_ = false;
      return Fail(fed.error());
    }
  }
  read.closed = reader_.closed();
  read.iframes = reader_.iframes();
  return read;
}

}  // namespace segmill::transfer
