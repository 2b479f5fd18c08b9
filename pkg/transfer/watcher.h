// The file watcher of one local event folder: notices segment files as they
// appear in the event's resolution folders, waits until each has stopped
// changing for the settling delay, and hands it on as a TransferItem.
//
// Every creation or write of a ".ts" file (any letter case) restarts that
// file's one-shot timer; its removal cancels it. Files that the recorder
// renames into place from a temporary name count as created, and dot-files
// (the recorder's temporary names) are ignored. New folders are watched as
// they appear, and segment files that reached them before the watch did are
// scheduled too; files present when the watcher starts are left to the scan
// of the transfer service.
//
// Thread safety: Start runs on one task and only once. mu_ guards
// pendingFiles_ alone; fired timers process their file on tasks of their own,
// concurrently with the loop and with each other, and take mu_ only to drop
// their own entry afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/health/registry.h"
#include "pkg/logging/logging.h"
#include "pkg/platform/context.h"
#include "pkg/platform/error.h"
#include "pkg/platform/notifier.h"
#include "pkg/platform/timer.h"
#include "pkg/transfer/types.h"

namespace segmill::transfer {

// Where settled files go: the transfer queue's Add.
using ItemSink = std::function<Status(const TransferItem&)>;

class FileWatcher : public std::enable_shared_from_this<FileWatcher> {
 public:
  // Use NewFileWatcher.
  FileWatcher(std::string output_dir, ItemSink queue, Duration settling_delay,
              std::unique_ptr<notify::Notifier> watcher, logging::Logger logger,
              health::Registry& registry);
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches the tree under the output folder, then handles changes until the
  // context ends (returns its error) or the notifier's stream closes. Closes
  // the notifier on the way out. Timers still pending keep running.
  Status Start(const Context& ctx);

  // Files whose settling delay is running.
  size_t PendingCount() const;

 private:
  void addWatchRecursive(const std::string& root);
  void addWatch(const std::string& dir);
  void addNewFolder(const std::string& dir);
  void handleFileEvent(const notify::Event& event);
  void scheduleTransfer(const std::string& file_path);
  void cancelPendingTransfer(const std::string& file_path);
  void processFile(const std::string& file_path);

  const std::string outputDir_;
  const ItemSink queue_;
  const Duration settingDelay_;
  const std::unique_ptr<notify::Notifier> watcher_;
  const logging::Logger logger_;
  health::Registry& registry_;

  struct Pending {
    std::shared_ptr<Timer> timer;
    uint64_t id = 0;  // tells this timer from later ones for the same file
  };
  mutable std::mutex mu_;
  std::map<std::string, Pending> pendingFiles_;  // GUARDED_BY(mu_)
  uint64_t nextTimerId_ = 0;                     // GUARDED_BY(mu_)
};

// Opens a notifier for the watcher; nothing is watched until Start.
Result<std::shared_ptr<FileWatcher>> NewFileWatcher(std::string output_dir, ItemSink queue,
                                                    Duration settling_delay, logging::Logger logger,
                                                    health::Registry& registry);

// The first folder of the path, from the left, whose name ends in a lower-case
// "p" ("720p"); empty text when there is none.
std::string extractResolution(const std::string& file_path);

// "transfer_<unix nanoseconds>_<0..999>".
std::string generateID();

}  // namespace segmill::transfer
