// A file-system change notifier over Linux inotify.
//
// Each watched folder reports changes to its direct entries (not to those of
// its subfolders) as events carrying the entry's full path and the kinds of
// change. An entry moved into a watched folder is reported as a creation and
// one moved out of it as a rename, so a file written under a temporary name
// and renamed into place looks like a new file. Failures of the notifier
// itself (a lost event queue, an unreadable descriptor) arrive as errors on
// the same stream.
//
// A reader task waits on the inotify descriptor and on an eventfd; Close
// writes to the eventfd, so it ends the reader at once and then closes the
// stream. There is no process-wide state: each Notifier owns its descriptors.
//
// Thread safety: Add, Close and the stream are safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"
#include "pkg/runtime/sync.h"

namespace segmill::notify {

// Kinds of change, combined as bits.
enum Op : uint32_t {
  kCreate = 1u << 0,  // created, or moved in
  kWrite = 1u << 1,   // content modified
  kRemove = 1u << 2,  // deleted, or the watched folder itself deleted
  kRename = 1u << 3,  // moved out, or the watched folder itself moved
  kChmod = 1u << 4,   // attributes changed
};

struct Event {
  std::string Name;  // the watched folder joined with the entry name
  uint32_t Ops = 0;
  bool Has(Op op) const { return (Ops & op) != 0; }
};

// One item of the stream: a change, or a failure of the notifier.
using Notice = std::variant<Event, Error>;

class Notifier {
 public:
  // Use Open.
  Notifier(int inotify_fd, int wake_fd, size_t capacity);
  ~Notifier();  // closes
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Starts watching the direct entries of `dir`, which must be a folder.
  // A symbolic link in place of the folder is refused unless `follow_link` is
  // set. Adding a folder twice is harmless.
  Status Add(const std::string& dir, bool follow_link = false);

  // Changes and errors in the order they happened. The reader waits while it
  // is full (the kernel keeps queueing meanwhile); after Close it drains and
  // then reports end of stream.
  Channel<Notice>& Stream() { return stream_; }

  // Stops the reader, closes the descriptors and the stream. Idempotent.
  void Close();

 private:
  void readLoop();
  void deliver(Notice notice);

  const int inotify_fd_;
  const int wake_fd_;
  Channel<Notice> stream_;
  CancelableContext stop_;
  std::mutex mu_;
  std::map<int, std::string> folders_;  // GUARDED_BY(mu_): watch descriptor -> folder
  bool closed_ = false;                 // GUARDED_BY(mu_)
  std::thread reader_;
};

// Opens a notifier whose stream holds up to `capacity` undelivered notices.
Result<std::unique_ptr<Notifier>> Open(size_t capacity = 4096);

}  // namespace segmill::notify
