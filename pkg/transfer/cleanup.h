// Deferred deletion of local segment files that are safely on the share.
//
// Transfer workers schedule each file they copied or found on the share; a
// loop takes the list off in batches every CheckInterval and deletes each file
// unless it was modified more recently than the retention period. A batch
// takes its paths off the list whatever becomes of them: a file that is too
// new, vanished or could not be deleted is not tried again unless someone
// schedules it anew. The list lives in memory only.
//
// Thread safety: every operation is safe for concurrent use. mu_ guards only
// the list and is held just to append, count or split a batch off; file
// information reads and deletions run without it, and nothing calls another
// service while it is held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/logging/logging.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"

namespace segmill::transfer {

struct CleanupConfig {
  bool Enabled = false;
  // Minimum age since the last modification; 0 or less means none.
  Duration RetentionPeriod{};
  int64_t BatchSize = 0;     // most files per batch; positive
  Duration CheckInterval{};  // time between batches; positive
};

struct CleanupOptions {
  // Pause between the batches of ForceCleanupAll.
  Duration drain_pause = std::chrono::milliseconds(100);
  // Told the path of each file deleted, on the clean-up's task; none when empty.
  std::function<void(const std::string&)> on_deleted{};
};

class CleanupService {
 public:
  CleanupService(CleanupConfig config, logging::Logger logger, CleanupOptions options = {});
  CleanupService(const CleanupService&) = delete;
  CleanupService& operator=(const CleanupService&) = delete;

  // Appends the path to the list (nothing when disabled).
  void ScheduleCleanup(const std::string& file_path);
  // The interval loop, in the caller's task, until the context ends; returns
  // the context's error (success at once when disabled).
  Status Start(const Context& ctx);
  // Takes one batch off the list and works it off. Fails only with the
  // context's error when it ends before a file of the batch.
  Status ExecuteCleanup(const Context& ctx);
  int64_t GetPendingCount() const;
  // Works off the whole list, batch after batch; the context bounds it.
  Status ForceCleanupAll(const Context& ctx);

  const CleanupConfig& Config() const { return config_; }

 private:
  // Deletes one file subject to the retention rule.
  Status cleanupFile(const std::string& file_path) const;

  const CleanupConfig config_;
  const logging::Logger logger_;
  const CleanupOptions options_;
  mutable std::mutex mu_;
  std::deque<std::string> pending_files_;  // GUARDED_BY(mu_)
};

// Refuses a BatchSize or CheckInterval that is not positive: a batch size of 0
// would never shorten the list, so a drain would wait out its whole deadline.
Result<std::shared_ptr<CleanupService>> NewCleanupService(CleanupConfig config,
                                                          logging::Logger logger,
                                                          CleanupOptions options = {});

}  // namespace segmill::transfer
