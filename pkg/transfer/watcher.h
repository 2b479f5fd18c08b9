// The file watcher of one local event folder: notices segment files as they
// appear in the event's resolution folders, waits until each has stopped
// changing for the settling delay, and hands it on as a TransferItem.
//
// Every creation or write of a segment file (ClassifyEventFile) restarts that
// file's one-shot timer; its removal cancels it. Files that the recorder
// renames into place from a temporary name count as created, and dot-files
// (the recorder's temporary names) are ignored. Only real folders are
// watched and only regular files handed on: links are never followed. A
// variant playlist or the event index, always renamed into place whole, is
// handed to the playlist sink at once on each creation or write (and when a
// folder's existing files are scheduled), never queued.
//
// Nothing that lands in a folder is missed for want of an event: whenever a
// folder's watch is added (the event folder's tree at the start, a new
// folder later), the segment files already in it are scheduled too, unless
// the caller scans them itself (AddWatches with kLeave, before its scan). A
// file seen twice is harmless: its timer restarts, and the queue refuses a
// file it already holds.
//
// Settled files are handled on a fixed pool of threads owned by the watcher.
// When Start ends, the files still settling are handed on at once, so that
// they are in the queue before its shutdown save; the pool is then joined.
//
// Thread safety: AddWatches and Start may be called from any task, Start only
// once. mu_ guards pending_files_ alone; settled files are processed on the
// pool, concurrently with the loop and with each other, and take mu_ only to
// drop their own entry afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/health/registry.h"
#include "pkg/logging/logging.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"
#include "pkg/runtime/timer.h"
#include "pkg/system/notifier.h"
#include "pkg/transfer/types.h"

namespace segmill::transfer {

// Where settled files go: the transfer queue's Add.
using ItemSink = std::function<Status(const TransferItem&)>;
// Where changed playlists go: the playlist publisher. It must be quick.
using PlaylistSink = std::function<void(const std::string& path)>;

// What AddWatches does with the segment files already in the tree.
enum class ExistingFiles { kSchedule, kLeave };

class FileWatcher {
 public:
  // Use NewFileWatcher.
  FileWatcher(std::string output_dir, ItemSink queue, Duration settling_delay,
              std::unique_ptr<notify::Notifier> watcher, logging::Logger logger,
              health::Registry& registry, PlaylistSink playlists = {});
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Walks the tree under the output folder and watches every folder in it,
  // scheduling or leaving the segment files already there. Changes from then
  // on wait in the notifier until Start handles them. Only the first call
  // does anything.
  void AddWatches(ExistingFiles existing);

  // AddWatches(kSchedule) unless done already, then handles changes until the
  // context ends (returns its error) or the notifier's stream closes. Closes
  // the notifier and hands on the files still settling on the way out.
  Status Start(const Context& ctx);

  // Files whose settling delay is running.
  size_t PendingCount() const;
  // Hands on at once the files still settling, as the end of Start does,
  // while the watcher goes on (the end of a recording: its files are whole).
  void HandOnSettling();

 private:
  void addWatchRecursive(const std::string& root, bool is_root, ExistingFiles existing);
  void addWatch(const std::string& dir, bool follow_link);
  void handleFileEvent(const notify::Event& event);
  // Schedules a segment file or hands a playlist on; ignores anything else.
  void handleFile(const std::string& path);
  void scheduleTransfer(const std::string& file_path);
  void cancelPendingTransfer(const std::string& file_path);
  void processFile(const std::string& file_path);
  void handOnPending();

  const std::string output_dir_;
  const ItemSink queue_;
  const PlaylistSink playlists_;  // may be empty
  const Duration settingDelay_;
  const std::unique_ptr<notify::Notifier> watcher_;
  const logging::Logger logger_;
  health::Registry& registry_;
  std::once_flag watched_;

  struct Pending {
    uint64_t timer = 0;  // the entry in timers_
    uint64_t id = 0;     // tells this timer from later ones for the same file
  };
  mutable std::mutex mu_;
  std::map<std::string, Pending> pending_files_;  // GUARDED_BY(mu_)
  uint64_t next_timer_id_ = 0;                    // GUARDED_BY(mu_)

  // Last, so that it is shut down (its threads joined) before anything its
  // functions use goes away.
  TimerQueue timers_;
};

// Opens a notifier for the watcher; nothing is watched until AddWatches or Start.
Result<std::shared_ptr<FileWatcher>> NewFileWatcher(std::string output_dir, ItemSink queue,
                                                    Duration settling_delay, logging::Logger logger,
                                                    health::Registry& registry,
                                                    PlaylistSink playlists = {});

// The label of the variant folder a file of the event sits in ("720p",
// "720p-1500k", "audio_aac_en"), as the event's layout names it; empty text
// for a file of the event folder itself or one deeper down, and for a path
// outside `event_dir`.
std::string extractResolution(const std::string& event_dir, const std::string& file_path);

// Where a file at `relative` below the event folder `event_dir` goes on the
// share, relative to the share root: the same place below the event's name.
std::string ShareDestination(const std::string& event_dir, const std::string& relative);

// "transfer_<unix nanoseconds>_<0..999>".
std::string generateID();

}  // namespace segmill::transfer
