/*
 * Carries items from the waiting heap through worker threads to the share. Add records a source
 * path in queued_sources_ and pushes the item; takeNext removes it from the heap and claims its
 * destination in busy_destinations_; processItem then checks, copies and retries with no queue
 * lock held. Afterwards finish releases both paths, or handBack releases only the destination and
 * pushes the item again. The heap and both sets change only under mu_, and work_cv_ is signalled
 * when an item or a destination becomes available. ProcessQueue owns the threads and saves the
 * state while they run.
 */
#include "pkg/transfer/queue.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/transfer/nas.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {

namespace {

// Two spellings of one path ("a//b.ts", "a/./b.ts") are one file.
std::string SourceKey(const TransferItem& item) { return utils::CleanPath(item.SourcePath); }
std::string DestinationKey(const TransferItem& item) {
  return utils::CleanPath(item.DestinationPath);
}

// The next multiple of `period` of the wall clock, as a steady-clock time.
Clock::time_point NextSave(Duration period) {
  // The wall clock picks the instant and the steady clock carries it, so a clock change during the
  // wait does not move the deadline. With a 30 s period at 12:00:47 the result is 13 s ahead, at
  // 12:01:00; exactly on a multiple it is a full period ahead, never zero. A zero period would
  // divide by zero, which NewTransferQueue rules out.
  const int64_t now = Time::Now().UnixNanos();
  const int64_t step = period.count();
  const int64_t next = (now / step + 1) * step;
  return Clock::now() + Duration(next - now);
}

}  // namespace

// Checks no argument and loads no state; NewTransferQueue does both. The registry is held by
// reference and must outlive the queue.
TransferQueue::TransferQueue(QueueConfig config, std::shared_ptr<nas::NASService> nas,
                             std::shared_ptr<CleanupService> cleanup, logging::Logger logger,
                             health::Registry& registry, QueueOptions options, OnShareFunc on_share)
    : config_(std::move(config)),
      options_(options),
      nas_(std::move(nas)),
      cleanup_(std::move(cleanup)),
      logger_(std::move(logger)),
      registry_(registry),
      on_share_(std::move(on_share)) {}

Result<std::shared_ptr<TransferQueue>> NewTransferQueue(
    QueueConfig config, std::shared_ptr<nas::NASService> nas,
    std::shared_ptr<CleanupService> cleanup, logging::Logger logger, health::Registry& registry,
    QueueOptions options, OnShareFunc on_share) {
  // Zero is accepted: ProcessQueue then starts no thread and only saves the state, while items
  // stay in the heap.
  if (config.WorkerCount < 0) {
    return Fail(
        fmt::format("invalid transfer queue settings: WorkerCount is {}, must not be negative",
                    config.WorkerCount));
  }
  if (config.MaxQueueSize <= 0) {
    return Fail(fmt::format("invalid transfer queue settings: MaxQueueSize is {}, must be positive",
                            config.MaxQueueSize));
  }
  // A zero backoff_unit passes and makes retries follow at once.
  if (options.save_interval <= Duration::zero() || options.backoff_unit < Duration::zero()) {
    return Fail("invalid transfer queue timings: intervals must be positive");
  }
  // Only the NAS service is required, since every item goes through it; a null clean-up service or
  // an empty on_share is tested for before use.
  if (!nas) return Fail("invalid transfer queue settings: no NAS service");
  auto queue =
      std::make_shared<TransferQueue>(std::move(config), std::move(nas), std::move(cleanup),
                                      std::move(logger), registry, options, std::move(on_share));
  if (auto st = queue->LoadState(); !st) {
    logging::Console(fmt::format("Failed to load queue state: {}", st.error().Message()));
  }
  return queue;
}

Status TransferQueue::Add(const TransferItem& item) {
  const std::string key = SourceKey(item);
  {
    // One lock covers the duplicate test, the size test and the push, so two threads adding the
    // same path cannot both succeed. Duplicates are tested first: a known path gets kExist even
    // when the queue is full.
    std::unique_lock lock(mu_);
    if (queued_sources_.contains(key)) {
      return Fail(Error(fmt::format("already in the transfer queue: {}", item.SourcePath), kExist));
    }
    // Items in workers' hands do not count, so a limit of 100 with 4 busy workers allows 104 in
    // all. handBack and LoadState push without this test, so the heap can exceed the limit; Add
    // then refuses until it has shrunk below it.
    if (items_.Len() < config_.MaxQueueSize) {
      items_.Push(item);
      queued_sources_.insert(key);
      stats_->IncrementAdded();
      lock.unlock();
      work_cv_.notify_one();
      logging::Console(fmt::format("Added file to queue: {}", item.SourcePath));
      return Ok();
    }
  }
  // Reported only now that mu_ is released: the log and the registry are
  // other services, never called with the queue's lock held.
  Error err(fmt::format("Queue is full (max size: {})", config_.MaxQueueSize));
  logger_.Error("queue full, dropping file", {{"file", item.SourcePath}, {"error", err}});
  registry_.RecordTransferError(item.SourcePath, err);
  return Fail(err);
}

int64_t TransferQueue::GetQueueSize() const {
  std::shared_lock lock(mu_);
  return items_.Len();
}

bool TransferQueue::Idle() const {
  std::shared_lock lock(mu_);
  // A path stays in this set from Add until finish, also while handBack returns it to the heap, so
  // the set covers waiting and held items alike.
  return queued_sources_.empty();
}

Status TransferQueue::ProcessQueue(const Context& ctx) {
  // The exchange tests and claims in one step, so of two simultaneous calls one fails before it
  // starts a thread. The claim is dropped after the join, which lets a later run begin.
  if (processing_.exchange(true)) return Fail("the transfer queue is already being processed");
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(config_.WorkerCount));
  for (int64_t i = 0; i < config_.WorkerCount; ++i) {
    workers.emplace_back([this, ctx, i] { runWorker(ctx, static_cast<size_t>(i)); });
  }
  // The deadline is computed anew after each save, so a save that overruns a multiple skips it
  // instead of running twice in a row. A failed save is tried again at the next one.
  while (ctx.WaitUntil(NextSave(options_.save_interval))) {
    if (auto st = SaveState(); !st) {
      logging::Console(fmt::format("Failed to save queue state: {}", st.error().Message()));
    }
  }
  logging::Console("Transfer queue shutting down...");
  // Joining lets each worker hand back its item first. Nothing is saved after this point, so the
  // caller must call SaveState to keep those items, as TransferService::Shutdown does.
  for (auto& worker : workers) worker.join();
  processing_.store(false);
  return Fail(ctx.Err().value_or(Error::Canceled()));
}

void TransferQueue::runWorker(const Context& ctx, size_t index) {
  // Wakes this worker's wait for an item when the run ends.
  auto wake = ctx.OnDone([this] {
    // Without the lock the signal could fall between takeNext's test of the context and its wait,
    // and the worker would sleep on.
    std::unique_lock lock(mu_);
    work_cv_.notify_all();
  });
  logging::Console(fmt::format("Worker {} started", index));
  while (auto item = takeNext(ctx)) {
    logging::Console(fmt::format("Dispatched file to worker {}: {}", index, item->SourcePath));
    if (processItem(ctx, *item) == Outcome::kHandBack) {
      handBack(std::move(*item));
      break;
    }
    // Runs before finish, so Idle() cannot turn true while the callback for this item is still at
    // work.
    if (item->Status == TransferStatus::kCompleted && on_share_) on_share_(*item);
    finish(*item);
  }
  logging::Console(fmt::format("Transfer worker {} shutting down...", index));
}

std::optional<TransferItem> TransferQueue::takeNext(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ctx.Done()) return std::nullopt;
    // Items whose destination a worker already holds wait for a later turn:
    // a second copy to the same file could make the first one's check fail
    // and delete a good copy.
    std::vector<PriorityQueue::Entry> set_aside;
    std::optional<TransferItem> chosen;
    while (!items_.Empty()) {
      PriorityQueue::Entry top = items_.Pop();
      // The insert both tests and claims the destination. Say a worker holds x and the heap gives
      // B for x, then C for y: B fails here and is set aside, C is chosen, and B goes back with
      // its old seq.
      if (busy_destinations_.insert(DestinationKey(top.item)).second) {
        chosen = std::move(top.item);
        break;
      }
      set_aside.push_back(std::move(top));
    }
    // Must happen before returning or waiting, or the items set aside would be lost.
    for (auto& entry : set_aside) items_.Return(std::move(entry));
    if (chosen) {
      chosen->Status = TransferStatus::kInProgress;
      return chosen;
    }
    work_cv_.wait(lock);
  }
}

void TransferQueue::finish(const TransferItem& item) {
  {
    std::unique_lock lock(mu_);
    // Both keys are computed again from the item, so its two paths must not change while a worker
    // holds it. From here Add accepts the source again, which a rescan after a final failure
    // relies on.
    queued_sources_.erase(SourceKey(item));
    busy_destinations_.erase(DestinationKey(item));
  }
  work_cv_.notify_all();
}

void TransferQueue::handBack(TransferItem item) {
  item.Status = TransferStatus::kPending;
  {
    std::unique_lock lock(mu_);
    // Comes before the push, which moves the item's paths away. Push also gives a new seq, so the
    // item now waits behind others of its timestamp.
    busy_destinations_.erase(DestinationKey(item));
    items_.Push(std::move(item));  // still in queued_sources_: it waits again
  }
  work_cv_.notify_all();
}

TransferQueue::Outcome TransferQueue::processItem(const Context& ctx, TransferItem& item) {
  // A failed check does not end the item: it falls through to the copy, whose own result decides.
  if (auto exists = nas_->FileExists(item.DestinationPath, item.FileSize); !exists) {
    logging::Console(fmt::format("Failed to check if file exists on NAS for {}: {}",
                                 item.SourcePath, exists.error().Message()));
  } else if (*exists) {
    logging::Console(
        fmt::format("File already exists on NAS, skipping transfer: {}", item.SourcePath));
    item.Status = TransferStatus::kCompleted;
    stats_->IncrementCompleted(item.FileSize);
    registry_.RecordFileMoved(item.FileSize);
    scheduleCleanup(item);
    return Outcome::kDone;
  }

  std::optional<Error> last_error;
  // n starts at 1 again for an item that was handed back, so it gets all its attempts anew, while
  // RetryCount keeps counting.
  for (int n = 1; n <= kMaxAttempts; ++n) {
    item.Status = TransferStatus::kRetrying;
    // The first attempt starts at once; only a retry waits.
    if (n > 1) {
      logging::Console(fmt::format("Backing off for {} seconds before retrying (attempt {}/{})",
                                   n * n, n, kMaxAttempts));
      if (!ctx.SleepFor(options_.backoff_unit * (n * n))) return Outcome::kHandBack;
    } else if (ctx.Done()) {
      return Outcome::kHandBack;
    }
    auto st = TransferFile(*nas_, ctx, item, logger_);
    // The result is tested before the context, so a copy that finished just as the run ended
    // counts as completed and is not repeated.
    if (st) {
      item.Status = TransferStatus::kCompleted;
      stats_->IncrementCompleted(item.FileSize);
      registry_.RecordFileMoved(item.FileSize);
      scheduleCleanup(item);
      logging::Console(fmt::format("File transfer completed: {}", item.SourcePath));
      logger_.Info("file transfer completed",
                   {{"file", item.SourcePath}, {"bytes", item.FileSize}});
      return Outcome::kDone;
    }
    // An attempt cut short by the end of the run is not a failed attempt.
    if (ctx.Done()) return Outcome::kHandBack;
    last_error = st.error();
    item.LastError = st.error().Message();
    item.RetryCount += 1;
    logging::Console(fmt::format("File transfer failed: {} (attempt {}/{}): {}", item.SourcePath,
                                 item.RetryCount, kMaxAttempts, item.LastError));
    logger_.Warn(
        "file transfer attempt failed",
        {{"file", item.SourcePath}, {"attempt", item.RetryCount}, {"error", item.LastError}});
  }

  item.Status = TransferStatus::kFailed;
  stats_->IncrementFailed();
  // Raised before the worker calls finish, so once Idle() turns true after this item, GaveUp()
  // already includes it.
  gave_up_.fetch_add(1);
  logging::Console(fmt::format("Transfer permanently failed for file: {}", item.SourcePath));
  logger_.Error("transfer permanently failed",
                {{"file", item.SourcePath}, {"error", item.LastError}});
  registry_.RecordTransferError(item.SourcePath, last_error);
  return Outcome::kDone;
}

void TransferQueue::scheduleCleanup(const TransferItem& item) {
  if (!cleanup_) return;
  // Where the source is itself the copy on the share, deleting it would delete the only one.
  if (IsItsOwnShareCopy(*nas_, item.SourcePath, item.DestinationPath)) return;
  cleanup_->ScheduleCleanup(item.SourcePath);
}

}  // namespace segmill::transfer
