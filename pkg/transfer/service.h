// The transfer service of one event: owns the share handle, the clean-up
// service, the transfer queue, the file watcher of the event's local folder
// and the publisher of its playlists, runs them side by side with a
// statistics reporter, can queue the files recorded earlier, and shuts the
// whole down in a fixed order (state saved, playlists published, clean-up
// finished, what is left named, share dropped).
//
// Nothing is given up for good while the run lasts: a copy that failed its
// last attempt leaves its file local, and once the share answers again (it is
// probed while it is known to be failing) the event folder is scanned for
// segments not yet on the share, at most once a rescan interval.
//
// The queue's state file is the event's own (Config::GetQueueStatePath), so
// its counters, shown on the status page, are this event's.
//
// Calling order: create; optionally WatchEventFolder (the download run, before
// its recorder writes anything) or QueueExistingFiles and AnnounceEmptyBacklog
// (the transfer-only run); Start (it returns once its context is cancelled and
// its tasks have ended), with Drain called from another task while it runs at
// the end of a recording; Shutdown.
//
// Thread safety: the service holds no lock of its own; each component guards
// its own state. QueueExistingFiles may run before or during Start; Shutdown
// runs once, after Start has returned.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pkg/archive/journal.h"
#include "pkg/config/config.h"
#include "pkg/health/registry.h"
#include "pkg/logging/logging.h"
#include "pkg/nas/nas.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"
#include "pkg/transfer/cleanup.h"
#include "pkg/transfer/playlist_publisher.h"
#include "pkg/transfer/queue.h"
#include "pkg/transfer/types.h"
#include "pkg/transfer/watcher.h"

namespace segmill::transfer {

// Timings with production values as defaults; tests shorten them.
struct ServiceOptions {
  Duration stats_interval = std::chrono::seconds(30);
  // How often a share known to be failing is probed.
  Duration probe_interval = std::chrono::seconds(5);
  // The least time between two rescans for segments not yet on the share.
  Duration rescan_interval = std::chrono::minutes(1);
  // How often the transfer-only run looks whether its backlog is empty.
  Duration backlog_check = std::chrono::milliseconds(500);
  QueueOptions queue{};
  CleanupOptions cleanup{};
  PublisherOptions publisher{};
};

class TransferService {
 public:
  TransferService(std::shared_ptr<nas::NASService> nas, std::shared_ptr<CleanupService> cleanup,
                  std::shared_ptr<TransferQueue> queue, std::shared_ptr<FileWatcher> watcher,
                  std::shared_ptr<PlaylistPublisher> publisher,
                  std::shared_ptr<archive::Journal> journal, std::string event_dir,
                  bool cleanup_after_transfer, logging::Logger logger, health::Registry& registry,
                  ServiceOptions options);
  TransferService(const TransferService&) = delete;
  TransferService& operator=(const TransferService&) = delete;

  // Runs clean-up, watcher, queue, playlist publisher, statistics and the
  // share's recovery until `ctx` ends; returns success once all have ended.
  Status Start(const Context& ctx);
  // The end of a recording, while Start runs: hands on the files still
  // settling and queues those not yet on the share (the recorder wrote each
  // whole), then waits until nothing is left to move or `ctx` ends.
  void Drain(const Context& ctx);
  // Saves the queue state, publishes the playlists once more (finished where
  // every segment is on the share and the local playlist is closed), works
  // off the clean-up list within `ctx`, names in one line the segments not on
  // the share (or says every one is) and drops the share. Stops at the first
  // failure.
  Status Shutdown(const Context& ctx);
  // Makes Start say "every segment of <event> is on the share" each time the
  // backlog becomes empty (the transfer-only run).
  void AnnounceEmptyBacklog() { announce_ = true; }
  // Puts the watches on the event folder's tree in place at once and
  // schedules the segment files already there, so that nothing the recorder
  // writes from now on is missed, however late Start runs.
  void WatchEventFolder();
  // Queues the segment files already under `local_event_path` that are not on
  // the share yet, then publishes the playlists found there for what the
  // share already holds. The watches go in first, so a file written during
  // the scan is seen by one or the other. Problems are reported per file.
  void QueueExistingFiles(const std::string& local_event_path);

  TransferQueue& Queue() { return *queue_; }
  CleanupService& Cleanup() { return *cleanup_; }

 private:
  struct ScanCounts {
    int64_t queued = 0, already = 0, scheduled = 0;
  };
  ScanCounts scan(const std::string& local_event_path);
  void reportStats(const Context& ctx);
  // Probes a failing share and rescans once it answers while copies have
  // been given up since the last rescan.
  void recover(const Context& ctx);
  void announce(const Context& ctx);
  // Nothing waits to be moved: no file settling, queued, being copied, or
  // given up and not offered again.
  bool backlogEmpty() const;
  // The segments below the event folder that the share lacks, relative to it.
  std::vector<std::string> notOnShare() const;

  const std::shared_ptr<FileWatcher> watcher_;
  const std::shared_ptr<PlaylistPublisher> publisher_;
  // The event's journal, told what reached the share and which local copies
  // were deleted; none when it could not be opened.
  const std::shared_ptr<archive::Journal> journal_;
  const std::shared_ptr<TransferQueue> queue_;
  const std::shared_ptr<nas::NASService> nas_;
  const std::shared_ptr<CleanupService> cleanup_;
  const std::shared_ptr<QueueStats> stats_;
  const std::string event_dir_;
  const std::string event_name_;
  const bool cleanup_after_transfer_;
  const logging::Logger logger_;
  health::Registry& registry_;
  const ServiceOptions options_;
  std::atomic<bool> announce_{false};
  // Copies given up that a rescan has offered again (of queue_->GaveUp()).
  std::atomic<int64_t> offered_{0};
  // Whether "every segment ... is on the share" stands for the present state.
  std::atomic<bool> said_all_on_share_{false};
};

// The service for `event_name` with the share rooted at `output_dir`, built
// from `cfg`. A share that cannot be mapped or created gives an error marked
// nas::ShareUnavailable.
Result<std::unique_ptr<TransferService>> NewTransferService(
    const config::Config& cfg, const std::string& output_dir, const std::string& event_name,
    logging::Logger logger, health::Registry& registry, ServiceOptions options = {});

// extractResolution of the file watcher, "unknown" when it finds no label.
std::string extractResolutionFromPath(const std::string& event_dir, const std::string& file_path);

// "transfer_existing_<unix nanoseconds>".
std::string generateTransferID();

}  // namespace segmill::transfer
