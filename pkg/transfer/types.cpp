/*
 * Names the transfer states for display and keeps the transfer counters. Each update changes its
 * related counters under one lock, so a snapshot never shows a file as both completed and pending.
 */
#include "pkg/transfer/types.h"

namespace segmill::transfer {

std::string_view String(TransferStatus status) {
  switch (status) {
    case TransferStatus::kPending:
      return "Pending";
    case TransferStatus::kInProgress:
      return "In Progress";
    case TransferStatus::kCompleted:
      return "Completed";
    case TransferStatus::kFailed:
      return "Failed";
    case TransferStatus::kRetrying:
      return "Retrying";
  }
  // Reached by a number without an enumerator, which a decoded state file can hold.
  return "Unknown";
}

void QueueStats::IncrementAdded() {
  std::lock_guard lock(mu_);
  ++stats_.Added;
  ++stats_.Pending;
}

void QueueStats::IncrementCompleted(int64_t bytes) {
  std::lock_guard lock(mu_);
  ++stats_.Completed;
  // Balances the rise made by IncrementAdded, so each added file must end in exactly one
  // completion or failure.
  --stats_.Pending;
  stats_.BytesTransferred += bytes;
}

void QueueStats::IncrementFailed() {
  std::lock_guard lock(mu_);
  ++stats_.Failed;
  --stats_.Pending;
}

health::TransferStats QueueStats::GetStats() {
  std::lock_guard lock(mu_);
  return stats_;
}

void QueueStats::Replace(const health::TransferStats& stats) {
  std::lock_guard lock(mu_);
  stats_ = stats;
}

}  // namespace segmill::transfer
