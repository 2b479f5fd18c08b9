// The transfer queue: recorded segment files wait in a heap that hands out the
// newest first, and a dispatcher gives them, once per tick, to a fixed pool of
// workers that copy them to the share with up to three attempts.
//
// Each worker has a one-slot work queue written only by the dispatcher. A
// worker skips a file already on the share, otherwise pauses n² seconds before
// attempt n, copies through the NAS service, hands the local file to the
// clean-up service when done and reports a final failure to the health
// registry. The waiting items and the counters are saved to a state file on
// the save interval and restored when the queue is created.
//
// Cancellation is never a failure: an item in a worker's slot, pause or
// attempt when the context ends goes back to the heap as Pending, and
// ProcessQueue returns only after the workers have handed theirs back (bounded
// by QueueOptions::shutdown_grace), so the shutdown save keeps them.
//
// Thread safety: every public operation is safe for concurrent use. mu_ guards
// the heap; busy_mu_ guards the destinations in workers' hands. Lock order:
// the health registry's lock, then mu_, then busy_mu_ or the counters' lock.
// The registry is called only with none of these held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "pkg/health/registry.h"
#include "pkg/logging/logging.h"
#include "pkg/nas/nas.h"
#include "pkg/platform/context.h"
#include "pkg/platform/error.h"
#include "pkg/platform/sync.h"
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
  Duration dispatch_interval = std::chrono::seconds(1);
  // The state is saved on the first tick of each such period of the wall
  // clock (at :00 and :30 of every minute for 30 s).
  Duration save_interval = std::chrono::seconds(30);
  // Attempt n waits n² of these first: 1 s, 4 s, 9 s.
  Duration backoff_unit = std::chrono::seconds(1);
  // How long ProcessQueue waits, once its context has ended, for the workers
  // to hand their items back.
  Duration shutdown_grace = std::chrono::seconds(5);
};

inline constexpr int kMaxAttempts = 3;

class TransferQueue : public std::enable_shared_from_this<TransferQueue> {
 public:
  // Use NewTransferQueue.
  TransferQueue(QueueConfig config, std::shared_ptr<nas::NASService> nas,
                std::shared_ptr<CleanupService> cleanup, logging::Logger logger,
                health::Registry& registry, QueueOptions options);
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Keeps a copy of the item in the heap, or refuses it with "Queue is full
  // (max size: N)" (logged and reported to the registry) when MaxQueueSize
  // items already wait.
  Status Add(const TransferItem& item);

  // Starts the workers and dispatches on every tick until the context ends;
  // returns the context's error once the workers have handed back their items.
  Status ProcessQueue(const Context& ctx);

  // Items waiting in the heap; items in workers' hands are not counted.
  int64_t GetQueueSize() const;
  health::TransferStats GetStats() const { return stats_->GetStats(); }
  // The counters, for the health registry.
  std::shared_ptr<QueueStats> Stats() const { return stats_; }

  // Writes the waiting items and the counters to the state file (a temporary
  // file in the same folder, flushed, then renamed over it).
  Status SaveState();
  // Restores Pending and Failed items and the counters from the state file; a
  // missing file is an empty queue. Changes nothing unless the whole file was
  // read and understood.
  Status LoadState();

  // One dispatcher pass: each worker whose slot is empty gets the newest
  // waiting item whose destination is not already in a worker's hands.
  // ProcessQueue runs it on every tick.
  void dispatchWork();

 private:
  void runWorker(const Context& ctx, size_t index);
  void processItem(const Context& ctx, TransferItem item);
  void scheduleCleanup(const TransferItem& item, bool found_on_share);
  // Puts an item that cancellation took from a worker back into the heap.
  void handBack(TransferItem item);
  void releaseDestination(const TransferItem& item);

  const QueueConfig config_;
  const QueueOptions options_;
  const std::shared_ptr<nas::NASService> nas_;
  const std::shared_ptr<CleanupService> cleanup_;  // may be null
  const logging::Logger logger_;
  health::Registry& registry_;
  const std::shared_ptr<QueueStats> stats_ = std::make_shared<QueueStats>();

  mutable std::shared_mutex mu_;
  PriorityQueue items_;  // GUARDED_BY(mu_)

  std::mutex busy_mu_;
  std::unordered_set<std::string> busy_destinations_;  // GUARDED_BY(busy_mu_)

  // Entry i is worker i's one-slot work queue; fixed after construction.
  std::vector<std::unique_ptr<Channel<TransferItem>>> workers_;
  WaitGroup running_workers_;
  std::atomic<bool> processing_{false};
};

// Refuses a negative WorkerCount, a MaxQueueSize that is not positive and
// intervals that are not positive; then loads the saved state ("Failed to load
// queue state: <cause>" on the console when that fails, and the queue starts
// empty).
Result<std::shared_ptr<TransferQueue>> NewTransferQueue(QueueConfig config,
                                                        std::shared_ptr<nas::NASService> nas,
                                                        std::shared_ptr<CleanupService> cleanup,
                                                        logging::Logger logger,
                                                        health::Registry& registry,
                                                        QueueOptions options = {});

}  // namespace segmill::transfer
