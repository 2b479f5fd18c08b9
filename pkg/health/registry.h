// The health registry: the process's in-memory account of recording, transfer
// and processing, and the Snapshot that /status serves.
//
// Thread safety: every operation is safe for concurrent use. Record* and
// AttachTransfer hold the registry's lock exclusively, and only for a few
// field updates. TakeSnapshot holds it shared just long enough to copy the
// registry's own fields and the attached providers, then calls the providers
// without it, and at last takes it exclusively to note the backlog they gave
// in the history and copy the history: a provider that waits on a busy transfer queue slows that
// one snapshot, never a Record* call from a poller. The registry's lock is therefore never held
// while another component's lock is taken, and a provider may even report to the registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/health/history.h"
#include "pkg/runtime/error.h"
#include "pkg/text/timetext.h"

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

// A run of media sequence numbers that the live playlist's window moved past
// before the recorder saw them: those segments are lost.
struct GapEntry {
  Time When;
  uint64_t FirstMissing = 0;
  uint64_t LastMissing = 0;
};

struct VariantStatus {
  std::string Resolution;
  uint32_t Bandwidth = 0;
  bool Active = false;
  int64_t SegmentsOK = 0;
  int64_t SegmentsFailed = 0;
  Time LastActivity;  // zero time when never set
  std::string LastError;
  // Below: figures for /metrics and the gap report.
  int64_t BytesDownloaded = 0;
  int64_t PlaylistErrors = 0;
  int64_t Gaps = 0;
  uint64_t MissingSegments = 0;      // sum of the gaps' lengths
  std::vector<GapEntry> RecentGaps;  // the last few, oldest first
  // Segments the source marked #EXT-X-GAP: listed in the recording as gaps,
  // never fetched. Apart from Gaps, which are segments lost by the recorder:
  // these the source never had.
  int64_t MarkedGaps = 0;
  // Times the variant's numbering started again (a restarted encoder): each
  // opens a new epoch, recorded beside the earlier ones, never over them.
  int64_t Restarts = 0;
  uint64_t Epoch = 0;  // the epoch recorded now
  // Since the last segment was downloaded or, before the first one, since
  // the record was created; read on the monotonic clock.
  double SecondsSinceLastSegment = 0;
  // How far the recording is behind the live edge: seconds since the newest
  // segment recorded so far was published (entered the origin's window).
  // Unset until a live playlist listed a recorded segment.
  std::optional<double> NewestSegmentAgeSec;
  // How many more seconds the origin's window still holds the newest segment
  // recorded: the window's duration less NewestSegmentAgeSec, never below 0.
  // An origin outage shorter than this (less one reload interval and one
  // fetch) loses nothing: once it answers again, every segment after the
  // newest recorded one is still listed. Unset with NewestSegmentAgeSec.
  std::optional<double> OutageBudgetSec;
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

// What this process is doing, for the page's header: the kind of run
// ("recording", "transfer" or "processing") and its event. Both empty until
// the run says; the event also while an operator is still choosing it.
struct RunInfo {
  std::string Kind;
  std::string Event;
};

struct Snapshot {
  std::string Status;  // "healthy" or "degraded"
  double UptimeSec = 0;
  RunInfo Run;  // written as "run" once its kind is set
  DownloadSnapshot Download;
  TransferSnapshot Transfer;
  ProcessingSnapshot Processing;
  Time StartedAt;  // when the registry (the process) started; not in the JSON
  // The minutes since the registry started, at most the last kHistoryMinutes.
  HistorySnapshot History;
};

// How many gap ranges each variant keeps for the report.
inline constexpr size_t kMaxRecentGaps = 5;

// Compact JSON of a snapshot with HTML-safe escaping, without a trailing newline.
std::string ToJSON(const Snapshot& snapshot);

// Where the registry reads the time of day that its history is bucketed by;
// tests give a clock of their own.
using WallClock = std::function<Time()>;

class Registry {
 public:
  Registry();
  explicit Registry(WallClock now);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void RecordVariantStarted(const std::string& resolution, uint32_t bandwidth);
  void RecordVariantStopped(const std::string& resolution);
  // `bytes` is the size of the segment's body; 0 when the caller does not know it.
  void RecordSegmentDownloaded(const std::string& resolution, int64_t bytes = 0);
  void RecordSegmentFailed(const std::string& resolution, const std::optional<Error>& err);
  void RecordPlaylistError(const std::string& resolution, const std::optional<Error>& err);
  // The segments numbered first_missing..last_missing (both included) left the
  // playlist's window unseen. Counted per resolution; the last kMaxRecentGaps
  // ranges are kept. A reversed range is taken with its ends swapped. Gaps do
  // not change the overall status: the caller reports them as warnings.
  void RecordGap(const std::string& resolution, uint64_t first_missing, uint64_t last_missing);
  // The variant's stream started again; `epoch` is the one it records into now.
  void RecordRestart(const std::string& resolution, uint64_t epoch);
  // The source marked a segment of the variant #EXT-X-GAP.
  void RecordGapSegment(const std::string& resolution);
  // The newest segment recorded entered the origin's live window at
  // `published` (monotonic clock), and the window spans `window_seconds`:
  // the snapshot derives the segment's age and the outage budget from them.
  void RecordLiveEdge(const std::string& resolution,
                      std::chrono::steady_clock::time_point published, double window_seconds);

  void AttachTransfer(std::shared_ptr<StatsProvider> stats, std::function<int64_t()> queue_size,
                      std::function<int64_t()> cleanup_pending,
                      std::function<bool()> nas_connected);
  void RecordNASConnectivity(bool connected);
  void RecordTransferError(const std::string& source_path, const std::optional<Error>& err);
  // A file of `bytes` reached the share (copied, or found there already).
  void RecordFileMoved(int64_t bytes);
  // The transfer queue held `queued` files; the history keeps the largest
  // sample of each minute. TakeSnapshot samples it too.
  void RecordTransferBacklog(int64_t queued);

  // The kind of this process's run and its event; a later call replaces both.
  void RecordRun(const std::string& kind, const std::string& event);

  void RecordProcessingStageChange(const std::string& state, const std::string& event_name);
  void RecordProcessingSegmentsFound(int64_t count);
  void RecordProcessingError(const std::optional<Error>& err);

  Snapshot TakeSnapshot() const;

 private:
  mutable std::shared_mutex mu_;
  struct State;
  std::unique_ptr<State> state_;  // contents guarded by mu_
};

// The process-wide registry, created on first use.
Registry& MustGetRegistry();

}  // namespace segmill::health
