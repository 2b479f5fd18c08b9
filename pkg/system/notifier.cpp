/*
 * Turns raw inotify records into events on a bounded stream. Adding a folder maps its watch
 * descriptor to its path, and a reader thread polls the inotify descriptor, looks up that path and
 * sends the result. Closing cancels a blocked send, wakes the poll through the eventfd and joins
 * the reader before anything it uses is closed.
 */
#include "pkg/system/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace segmill::notify {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB;

uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
  if (mask & IN_MODIFY) ops |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kRename;
  if (mask & IN_ATTRIB) ops |= kChmod;
  return ops;
}

}  // namespace

Notifier::Notifier(int inotify_fd, int wake_fd, size_t capacity)
    : inotify_fd_(inotify_fd),
      wake_fd_(wake_fd),
      stream_(capacity),
      stop_(WithCancel(Context::Background())) {
  reader_ = std::thread([this] { readLoop(); });
}

Notifier::~Notifier() { Close(); }

Status Notifier::Add(const std::string& dir, bool follow_link) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error("notifier is closed", kClosed));
  uint32_t mask = kWatchMask | IN_ONLYDIR | (follow_link ? 0 : IN_DONT_FOLLOW);
  // The lock is held from here until the path is stored, so the reader cannot look up the new
  // descriptor before the map knows it. A folder already watched yields the same descriptor and
  // just has its path stored again.
  int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), mask);
  if (wd < 0) return Fail(Error::FromErrno(errno));
  folders_[wd] = dir;
  return Ok();
}

void Notifier::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  stop_.cancel();  // frees a reader that waits for room in the stream
  uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // Joined without holding mu_, which the reader may need to finish its batch. The descriptors
  // stay open until then, because a closed number could be reused while the reader still polls it.
  if (reader_.joinable()) reader_.join();
  ::close(inotify_fd_);
  ::close(wake_fd_);
  stream_.Close();
}

// Send blocks while the stream is full; once stop_ is cancelled it may give up, and that notice is
// dropped.
void Notifier::deliver(Notice notice) { (void)stream_.Send(stop_.ctx, std::move(notice)); }

void Notifier::readLoop() {
  // Large enough for many events at once, aligned for inotify_event.
  alignas(inotify_event) char buf[64 * 1024];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stop_.ctx.Done()) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      deliver(Error::FromErrno(errno, "poll", "inotify"));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t len = ::read(inotify_fd_, buf, sizeof buf);
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      deliver(Error::FromErrno(errno, "read", "inotify"));
      return;
    }
    for (ssize_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Records vary in length: a 16-byte header followed by ev->len bytes of name, so a length of
      // 16 moves off by 32. It advances before the checks below, so each `continue` goes on to the
      // next record.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // An overflow record belongs to no watch, so it must be handled before the folder lookup
      // would discard it.
      if (ev->mask & IN_Q_OVERFLOW) {
        deliver(Error("inotify event queue overflowed: changes were lost"));
        continue;
      }
      // The path is copied out so that mu_ is free during deliver, which can block; otherwise Add
      // and Close would block with it.
      std::string folder;
      {
        std::lock_guard lock(mu_);
        auto it = folders_.find(ev->wd);
        if (it == folders_.end()) continue;
        folder = it->second;
        // The kernel dropped the watch (folder deleted or unmounted).
        if (ev->mask & IN_IGNORED) {
          folders_.erase(it);
          continue;
        }
      }
      uint32_t ops = OpsOf(ev->mask);
      if (ops == 0) continue;
      std::string name = folder;
      // The kernel pads the name with null bytes, hence strnlen. A length of 0 means the change is
      // to the watched folder itself, so its path stands alone.
      if (ev->len > 0) name += "/" + std::string(ev->name, ::strnlen(ev->name, ev->len));
      deliver(Event{.Name = std::move(name), .Ops = ops});
    }
  }
}

Result<std::unique_ptr<Notifier>> Open(size_t capacity) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return Fail(Error::Wrap(Error::FromErrno(errno), "inotify_init1: {}"));
  int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wfd < 0) {
    // Built before the close below, which could overwrite errno.
    Error err = Error::Wrap(Error::FromErrno(errno), "eventfd: {}");
    ::close(ifd);
    return Fail(err);
  }
  return std::make_unique<Notifier>(ifd, wfd, capacity);
}

}  // namespace segmill::notify
