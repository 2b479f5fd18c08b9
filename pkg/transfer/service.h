// The transfer service of one event: owns the share handle, the clean-up
// service, the transfer queue, the file watcher of the event's local folder
// and the publisher of its playlists, runs them side by side with a
// statistics reporter, can queue the files recorded earlier, and shuts the
// whole down in a fixed order (state saved, playlists published, clean-up
// finished, share dropped).
//
// Calling order: create; optionally WatchEventFolder (the download run, before
// its recorder writes anything) or QueueExistingFiles (the transfer-only
// run); Start (it returns once its context is cancelled and its tasks have
// ended); Shutdown.
//
// Thread safety: the service holds no lock of its own; each component guards
// its own state. QueueExistingFiles may run before or during Start; Shutdown
// runs once, after Start has returned.
#pragma once

#include <memory>
#include <string>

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
  QueueOptions queue{};
  CleanupOptions cleanup{};
  PublisherOptions publisher{};
};

class TransferService {
 public:
  TransferService(std::shared_ptr<nas::NASService> nas, std::shared_ptr<CleanupService> cleanup,
                  std::shared_ptr<TransferQueue> queue, std::shared_ptr<FileWatcher> watcher,
                  std::shared_ptr<PlaylistPublisher> publisher, bool cleanup_after_transfer,
                  logging::Logger logger, health::Registry& registry, ServiceOptions options);
  TransferService(const TransferService&) = delete;
  TransferService& operator=(const TransferService&) = delete;

  // Runs clean-up, watcher, queue, playlist publisher and statistics until
  // `ctx` ends; returns success once all five have ended.
  Status Start(const Context& ctx);
  // Saves the queue state, publishes the playlists once more, works off the
  // clean-up list within `ctx` and drops the share. Stops at the first
  // failure.
  Status Shutdown(const Context& ctx);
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
  void reportStats(const Context& ctx);

  const std::shared_ptr<FileWatcher> watcher_;
  const std::shared_ptr<PlaylistPublisher> publisher_;
  const std::shared_ptr<TransferQueue> queue_;
  const std::shared_ptr<nas::NASService> nas_;
  const std::shared_ptr<CleanupService> cleanup_;
  const std::shared_ptr<QueueStats> stats_;
  const bool cleanup_after_transfer_;
  const logging::Logger logger_;
  health::Registry& registry_;
  const ServiceOptions options_;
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
