// The health registry: the process's in-memory account of recording, transfer
// and processing, and the Snapshot that /status serves.
//
// Thread safety: every operation is safe for concurrent use. Record* and
// AttachTransfer hold the registry's lock exclusively; TakeSnapshot holds it
// shared, including while it calls the attached providers. Lock order is
// therefore registry first, then the providers' own locks: a provider must
// never call into the registry, and no component may call Record* while it
// holds a lock that one of its providers takes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/platform/error.h"
#include "pkg/platform/timetext.h"

namespace segmill::health {

struct TransferStats {
  int64_t Added = 0;
  int64_t Completed = 0;
  int64_t Failed = 0;
  int64_t Pending = 0;
  int64_t BytesTransferred = 0;
};

// Source of the transfer counters (the transfer queue's statistics).
class StatsProvider {
 public:
  virtual ~StatsProvider() = default;
  virtual TransferStats GetStats() = 0;
};

struct VariantStatus {
  std::string Resolution;
  uint32_t Bandwidth = 0;
  bool Active = false;
  int64_t SegmentsOK = 0;
  int64_t SegmentsFailed = 0;
  Time LastActivity;  // zero time when never set
  std::string LastError;
};

struct ErrorEntry {
  Time When;
  std::string Message;
};

struct DownloadSnapshot {
  std::vector<VariantStatus> Variants;
  std::vector<ErrorEntry> RecentErrors;  // written as null when empty
};

struct TransferSnapshot {
  bool NASConnected = false;
  int64_t QueueSize = 0;
  int64_t CleanupPending = 0;
  int64_t Added = 0;
  int64_t Completed = 0;
  int64_t Failed = 0;
  int64_t Pending = 0;
  int64_t BytesTransferred = 0;
  std::vector<ErrorEntry> RecentErrors;
};

struct ProcessingSnapshot {
  std::string State;
  std::string EventName;
  int64_t SegmentsFound = 0;
  std::optional<Time> StartedAt;
  std::optional<Time> FinishedAt;
  std::string LastError;
  std::vector<ErrorEntry> RecentErrors;
};

struct Snapshot {
  std::string Status;  // "healthy" or "degraded"
  double UptimeSec = 0;
  DownloadSnapshot Download;
  TransferSnapshot Transfer;
  ProcessingSnapshot Processing;
};

// Compact JSON of a snapshot with HTML-safe escaping, without a trailing newline.
std::string ToJSON(const Snapshot& snapshot);

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void RecordVariantStarted(const std::string& resolution, uint32_t bandwidth);
  void RecordVariantStopped(const std::string& resolution);
  void RecordSegmentDownloaded(const std::string& resolution);
  void RecordSegmentFailed(const std::string& resolution, const std::optional<Error>& err);
  void RecordPlaylistError(const std::string& resolution, const std::optional<Error>& err);

  void AttachTransfer(std::shared_ptr<StatsProvider> stats, std::function<int64_t()> queue_size,
                      std::function<int64_t()> cleanup_pending,
                      std::function<bool()> nas_connected);
  void RecordNASConnectivity(bool connected);
  void RecordTransferError(const std::string& source_path, const std::optional<Error>& err);

  void RecordProcessingStageChange(const std::string& state, const std::string& event_name);
  void RecordProcessingSegmentsFound(int64_t count);
  void RecordProcessingError(const std::optional<Error>& err);

  Snapshot TakeSnapshot() const;

 private:
  // (implementation-defined members, all guarded by mu_)
  mutable std::shared_mutex mu_;
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide registry, created on first use.
Registry& MustGetRegistry();

}  // namespace segmill::health
