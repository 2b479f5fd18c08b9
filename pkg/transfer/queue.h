// The transfer queue: recorded segment files wait in a heap that hands out the
// newest first, and a fixed pool of workers copies them to the share with up
// to three attempts.
//
// A worker that is idle takes the newest waiting item as soon as there is one
// (whose destination no other worker holds). It skips a file already on the
// share, otherwise copies it through the NAS service at once, pausing n²
// seconds only before attempt n = 2 and 3; it hands the local file to the
// clean-up service when done and reports a final failure to the health
// registry. A file is in the queue once: a path already waiting or in a
// worker's hands is refused with an error of kind kExist. The waiting items
// and the counters are saved to a state file on the save interval and
// restored when the queue is created.
//
// Cancellation is never a failure: an item in a worker's pause or attempt
// when the context ends goes back to the heap as Pending, and ProcessQueue
// returns only after joining its workers, so the shutdown save keeps them.
//
// Thread safety: every public operation is safe for concurrent use. mu_ guards
// the heap and the paths in workers' hands; save_mu_ orders the saves. Lock
// order: save_mu_, the health registry's lock, then mu_, then the counters'
// lock. The registry is called only with none of these held, and no file is
// written or encoded under mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "pkg/health/registry.h"
#include "pkg/logging/logging.h"
#include "pkg/nas/nas.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"
#include "pkg/transfer/cleanup.h"
#include "pkg/transfer/priority_queue.h"
#include "pkg/transfer/types.h"

namespace segmill::transfer {

struct QueueConfig {
  int64_t WorkerCount = 0;        // worker tasks; 0 or more
  std::string PersistencePath{};  // the state file
  int64_t MaxQueueSize = 0;       // most items waiting in the heap; positive
  int64_t BatchSize = 0;          // carried with the settings; unused
};

// Timings with production values as defaults; tests shorten them.
struct QueueOptions {
  // The state is saved at each multiple of this period of the wall clock (at
  // :00 and :30 of every minute for 30 s).
  Duration save_interval = std::chrono::seconds(30);
  // Attempt n > 1 waits n² of these first: 4 s, then 9 s.
  Duration backoff_unit = std::chrono::seconds(1);
};

inline constexpr int kMaxAttempts = 3;

// Told of each item that is complete on the share, copied or found there, on
// the worker's thread; it must be quick.
using OnShareFunc = std::function<void(const TransferItem&)>;

class TransferQueue {
 public:
  // Use NewTransferQueue.
  TransferQueue(QueueConfig config, std::shared_ptr<nas::NASService> nas,
                std::shared_ptr<CleanupService> cleanup, logging::Logger logger,
                health::Registry& registry, QueueOptions options, OnShareFunc on_share = {});
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Keeps a copy of the item in the heap. Refuses it with "Queue is full (max
  // size: N)" (logged and reported to the registry) when MaxQueueSize items
  // already wait, and with a kExist error when its SourcePath is already
  // waiting or in a worker's hands (nothing logged: a file seen twice).
  Status Add(const TransferItem& item);

  // Runs the workers and saves the state on the save interval until the
  // context ends; returns the context's error once every worker has ended
  // and handed back the item it held.
  Status ProcessQueue(const Context& ctx);

  // Items waiting in the heap; items in workers' hands are not counted.
  int64_t GetQueueSize() const;
  // Whether no item waits and none is in a worker's hands.
  bool Idle() const;
  // Items given up after their last attempt since the queue was created. The
  // file stays local; the transfer service offers it again once the share
  // answers (a rescan of the event folder).
  int64_t GaveUp() const { return gave_up_.load(); }
  health::TransferStats GetStats() const { return stats_->GetStats(); }
  // The counters, for the health registry.
  std::shared_ptr<QueueStats> Stats() const { return stats_; }

  // Writes the waiting items and the counters to the state file (a temporary
  // file in the same folder, flushed, then renamed over it). The items are
  // copied under the lock; encoding and writing happen outside it.
  Status SaveState();
  // Restores Pending and Failed items and the counters from the state file; a
  // missing file is an empty queue. Changes nothing unless the whole file was
  // read and understood. An item whose destination would leave the share, or
  // whose source is listed twice, is dropped with a console line, a record
  // and a transfer error in the registry.
  Status LoadState();

 private:
  enum class Outcome { kDone, kHandBack };

  void runWorker(const Context& ctx, size_t index);
  // Waits for the newest item whose destination no worker holds; nullopt
  // once the context has ended.
  std::optional<TransferItem> takeNext(const Context& ctx);
  Outcome processItem(const Context& ctx, TransferItem& item);
  void scheduleCleanup(const TransferItem& item);
  // The item leaves the worker's hands: finished, or back to the heap.
  void finish(const TransferItem& item);
  void handBack(TransferItem item);

  const QueueConfig config_;
  const QueueOptions options_;
  const std::shared_ptr<nas::NASService> nas_;
  const std::shared_ptr<CleanupService> cleanup_;  // may be null
  const logging::Logger logger_;
  health::Registry& registry_;
  const std::shared_ptr<QueueStats> stats_ = std::make_shared<QueueStats>();
  const OnShareFunc on_share_;  // may be empty

  mutable std::shared_mutex mu_;
  std::condition_variable_any work_cv_;  // an item was added or a destination freed
  PriorityQueue items_;                  // GUARDED_BY(mu_)
  // GUARDED_BY(mu_): cleaned source paths waiting or in workers' hands, and
  // the cleaned destinations in workers' hands.
  std::unordered_set<std::string> queued_sources_;
  std::unordered_set<std::string> busy_destinations_;

  std::mutex save_mu_;
  std::atomic<bool> processing_{false};
  std::atomic<int64_t> gave_up_{0};
};

// Refuses a negative WorkerCount, a MaxQueueSize that is not positive, a save
// interval that is not positive and a negative back-off unit; then loads the saved state ("Failed
// to load queue state: <cause>" on the console when that fails, and the queue starts empty).
Result<std::shared_ptr<TransferQueue>> NewTransferQueue(
    QueueConfig config, std::shared_ptr<nas::NASService> nas,
    std::shared_ptr<CleanupService> cleanup, logging::Logger logger, health::Registry& registry,
    QueueOptions options = {}, OnShareFunc on_share = {});

}  // namespace segmill::transfer
