// The records the transfer queue works with: one file to move, its state, and
// the transfer counters.
//
// Thread safety: TransferItem is a plain value. QueueStats is safe for
// concurrent use; its lock is taken by each operation alone and never held
// while another lock is taken (the queue may hold its own lock around a call).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/health/registry.h"
#include "pkg/text/timetext.h"

namespace segmill::transfer {

enum class TransferStatus : int64_t {
  kPending = 0,     // waiting in the heap
  kInProgress = 1,  // handed to a worker
  kCompleted = 2,   // on the share, copied or found there
  kFailed = 3,      // every attempt failed
  kRetrying = 4,    // a worker pauses before an attempt or makes it
};

// "Pending", "In Progress", "Completed", "Failed", "Retrying"; "Unknown" otherwise.
std::string_view String(TransferStatus status);

struct TransferItem {
  std::string ID;
  std::string SourcePath;       // the local file
  std::string DestinationPath;  // relative to the share's root
  std::string Resolution;
  Time Timestamp;  // priority key: the newest leaves the heap first
  int64_t RetryCount = 0;
  TransferStatus Status = TransferStatus::kPending;
  int64_t FileSize = 0;  // bytes expected on the share
  std::string LastError;

  bool operator==(const TransferItem&) const = default;
};

// The transfer counters; also what the health registry reads.
class QueueStats : public health::StatsProvider {
 public:
  void IncrementAdded();
  void IncrementCompleted(int64_t bytes);
  void IncrementFailed();
  health::TransferStats GetStats() override;
  // Replaces all five counters at once (a restored state file).
  void Replace(const health::TransferStats& stats);

 private:
  std::mutex mu_;
  health::TransferStats stats_;  // GUARDED_BY(mu_)
};

}  // namespace segmill::transfer
