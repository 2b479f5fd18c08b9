#include "pkg/transfer/queue.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pkg/platform/timer.h"
#include "pkg/platform/timetext.h"
#include "pkg/transfer/nas.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {

namespace {

// Two spellings of one destination ("a//b.ts", "a/./b.ts") are one file.
std::string DestinationKey(const TransferItem& item) {
  return utils::CleanPath(item.DestinationPath);
}

int64_t SavePeriodOf(Duration save_interval) {
  return Time::Now().UnixNanos() / save_interval.count();
}

}  // namespace

TransferQueue::TransferQueue(QueueConfig config, std::shared_ptr<nas::NASService> nas,
                             std::shared_ptr<CleanupService> cleanup, logging::Logger logger,
                             health::Registry& registry, QueueOptions options)
    : config_(std::move(config)),
      options_(options),
      nas_(std::move(nas)),
      cleanup_(std::move(cleanup)),
      logger_(std::move(logger)),
      registry_(registry) {
  workers_.reserve(static_cast<size_t>(std::max<int64_t>(config_.WorkerCount, 0)));
  for (int64_t i = 0; i < config_.WorkerCount; ++i) {
    workers_.push_back(std::make_unique<Channel<TransferItem>>(1));
  }
}

Result<std::shared_ptr<TransferQueue>> NewTransferQueue(QueueConfig config,
                                                        std::shared_ptr<nas::NASService> nas,
                                                        std::shared_ptr<CleanupService> cleanup,
                                                        logging::Logger logger,
                                                        health::Registry& registry,
                                                        QueueOptions options) {
  if (config.WorkerCount < 0) {
    return Fail(
        fmt::format("invalid transfer queue settings: WorkerCount is {}, must not be negative",
                    config.WorkerCount));
  }
  if (config.MaxQueueSize <= 0) {
    return Fail(fmt::format("invalid transfer queue settings: MaxQueueSize is {}, must be positive",
                            config.MaxQueueSize));
  }
  if (options.dispatch_interval <= Duration::zero() || options.save_interval <= Duration::zero() ||
      options.backoff_unit < Duration::zero() || options.shutdown_grace < Duration::zero()) {
    return Fail("invalid transfer queue timings: intervals must be positive");
  }
  if (!nas) return Fail("invalid transfer queue settings: no NAS service");
  auto queue = std::make_shared<TransferQueue>(
      std::move(config), std::move(nas), std::move(cleanup), std::move(logger), registry, options);
  if (auto st = queue->LoadState(); !st) {
    logging::Console(fmt::format("Failed to load queue state: {}", st.error().Message()));
  }
  return queue;
}

Status TransferQueue::Add(const TransferItem& item) {
  {
    std::unique_lock lock(mu_);
    if (items_.Len() < config_.MaxQueueSize) {
      items_.HeapPush(std::make_unique<TransferItem>(item));
      stats_->IncrementAdded();
      lock.unlock();
      logging::Console(fmt::format("Added file to queue: {}", item.SourcePath));
      return Ok();
    }
  }
  // Reported only now that mu_ is released: the registry's snapshot holds its
  // own lock while it asks for the queue size.
  Error err(fmt::format("Queue is full (max size: {})", config_.MaxQueueSize));
  logger_.Error("queue full, dropping file", {{"file", item.SourcePath}, {"error", err}});
  registry_.RecordTransferError(item.SourcePath, err);
  return Fail(err);
}

int64_t TransferQueue::GetQueueSize() const {
  std::shared_lock lock(mu_);
  return items_.Len();
}

void TransferQueue::dispatchWork() {
  std::vector<std::string> lines;
  {
    std::unique_lock lock(mu_);
    // Items whose destination a worker already holds wait for a later tick: a
    // second copy to the same file could make the first one's check fail and
    // delete a good copy.
    std::vector<std::unique_ptr<TransferItem>> set_aside;
    for (size_t i = 0; i < workers_.size() && !items_.Empty(); ++i) {
      Channel<TransferItem>& slot = *workers_[i];
      if (slot.Size() > 0) continue;
      std::unique_ptr<TransferItem> chosen;
      std::string key;
      while (!items_.Empty()) {
        auto top = items_.HeapPop();
        key = DestinationKey(*top);
        std::lock_guard busy(busy_mu_);
        if (busy_destinations_.insert(key).second) {
          chosen = std::move(top);
          break;
        }
        set_aside.push_back(std::move(top));
      }
      if (!chosen) break;
      chosen->Status = TransferStatus::kInProgress;
      if (slot.TrySend(*chosen)) {
        lines.push_back(fmt::format("Dispatched file to worker {}: {}", i, chosen->SourcePath));
      } else {
        {
          std::lock_guard busy(busy_mu_);
          busy_destinations_.erase(key);
        }
        chosen->Status = TransferStatus::kPending;
        items_.HeapPush(std::move(chosen));
      }
    }
    for (auto& item : set_aside) items_.HeapPush(std::move(item));
  }
  for (const auto& line : lines) logging::Console(line);
}

Status TransferQueue::ProcessQueue(const Context& ctx) {
  if (processing_.exchange(true)) return Fail("the transfer queue is already being processed");
  for (size_t i = 0; i < workers_.size(); ++i) {
    running_workers_.Add(1);
    std::thread([self = shared_from_this(), ctx, i] {
      self->runWorker(ctx, i);
      self->running_workers_.Done();
    }).detach();
  }

  Ticker ticker(options_.dispatch_interval);
  int64_t save_period = SavePeriodOf(options_.save_interval);
  while (ticker.Wait(ctx)) {
    dispatchWork();
    // The first tick of each save period saves, so a tick that falls just off
    // the period's first second neither skips a save nor makes two.
    if (int64_t period = SavePeriodOf(options_.save_interval); period != save_period) {
      save_period = period;
      if (auto st = SaveState(); !st) {
        logging::Console(fmt::format("Failed to save queue state: {}", st.error().Message()));
      }
    }
  }
  logging::Console("Transfer queue shutting down...");

  if (!running_workers_.WaitFor(options_.shutdown_grace)) {
    logging::Console(
        fmt::format("Transfer workers still busy after {}; their items are not in the saved state",
                    FormatDuration(options_.shutdown_grace)));
  }
  // Items still waiting in a slot go back to the heap as well.
  for (auto& slot : workers_) {
    while (auto item = slot->TryReceive()) {
      releaseDestination(*item);
      handBack(std::move(*item));
    }
  }
  processing_.store(false);
  return Fail(ctx.Err().value_or(Error::Canceled()));
}

void TransferQueue::runWorker(const Context& ctx, size_t index) {
  logging::Console(fmt::format("Worker {} started", index));
  Channel<TransferItem>& slot = *workers_[index];
  while (auto item = slot.Receive(ctx)) {
    TransferItem taken = std::move(*item);
    if (ctx.Done()) {
      releaseDestination(taken);
      handBack(std::move(taken));
      break;
    }
    processItem(ctx, taken);
    releaseDestination(taken);
  }
  logging::Console(fmt::format("Transfer worker {} shutting down...", index));
}

void TransferQueue::releaseDestination(const TransferItem& item) {
  std::lock_guard lock(busy_mu_);
  busy_destinations_.erase(DestinationKey(item));
}

void TransferQueue::handBack(TransferItem item) {
  item.Status = TransferStatus::kPending;
  std::unique_lock lock(mu_);
  items_.HeapPush(std::make_unique<TransferItem>(std::move(item)));
}

void TransferQueue::processItem(const Context& ctx, TransferItem item) {
  if (auto exists = nas_->FileExists(item.DestinationPath, item.FileSize); !exists) {
    logging::Console(fmt::format("Failed to check if file exists on NAS for {}: {}",
                                 item.SourcePath, exists.error().Message()));
  } else if (*exists) {
    logging::Console(
        fmt::format("File already exists on NAS, skipping transfer: {}", item.SourcePath));
    item.Status = TransferStatus::kCompleted;
    stats_->IncrementCompleted(item.FileSize);
    scheduleCleanup(item, true);
    return;
  }

  std::optional<Error> last_error;
  for (int n = 1; n <= kMaxAttempts; ++n) {
    item.Status = TransferStatus::kRetrying;
    logging::Console(fmt::format("Backing off for {} seconds before retrying (attempt {}/{})",
                                 n * n, n, kMaxAttempts));
    if (!ctx.SleepFor(options_.backoff_unit * (n * n))) {
      handBack(std::move(item));
      return;
    }
    auto st = TransferFile(*nas_, ctx, item, logger_);
    if (st) {
      item.Status = TransferStatus::kCompleted;
      stats_->IncrementCompleted(item.FileSize);
      scheduleCleanup(item, false);
      logging::Console(fmt::format("File transfer completed: {}", item.SourcePath));
      logger_.Info("file transfer completed",
                   {{"file", item.SourcePath}, {"bytes", item.FileSize}});
      return;
    }
    // An attempt cut short by the end of the run is not a failed attempt.
    if (ctx.Done()) {
      handBack(std::move(item));
      return;
    }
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
  logging::Console(fmt::format("Transfer permanently failed for file: {}", item.SourcePath));
  logger_.Error("transfer permanently failed",
                {{"file", item.SourcePath}, {"error", item.LastError}});
  registry_.RecordTransferError(item.SourcePath, last_error);
}

void TransferQueue::scheduleCleanup(const TransferItem& item, bool found_on_share) {
  if (!cleanup_) return;
  // When the share path leads back to the local recordings, the "copy" is the
  // file itself and deleting it would lose the only copy.
  if (nas_->SameFile(item.SourcePath, item.DestinationPath)) {
    logging::Console(
        fmt::format("Not scheduling cleanup for {}: it is the same file as its copy on the share",
                    item.SourcePath));
    return;
  }
  if (auto st = cleanup_->ScheduleCleanup(item.SourcePath); !st) {
    if (found_on_share) {
      logging::Console(fmt::format("Failed to schedule cleanup for existing file {}: {}",
                                   item.SourcePath, st.error().Message()));
    } else {
      logging::Console(fmt::format("Failed to add file to cleanup list: {}", st.error().Message()));
      logger_.Warn("failed to schedule cleanup",
                   {{"file", item.SourcePath}, {"error", st.error()}});
    }
  }
}

}  // namespace segmill::transfer
