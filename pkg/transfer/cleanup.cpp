/*
 * Deletes queued files from disk in batches once they are old enough. Paths wait in one
 * mutex-guarded queue, which both the periodic loop in Start and the on-demand drain in
 * ForceCleanupAll empty through ExecuteCleanup. That method takes a batch under the lock and does
 * the file work after releasing it, leaving the decision on each path to cleanupFile. A file that
 * fails is reported without stopping its batch, whereas the end of the context stops the batch and
 * is returned as an error.
 */
#include "pkg/transfer/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "pkg/runtime/timer.h"
#include "pkg/text/timetext.h"

namespace segmill::transfer {

namespace {

// Keeps the cause in the chain, so callers can still test its kind after the text has become, say,
// "Failed to remove file: remove /a/b: <reason>".
Error WrapWith(std::string_view prefix, const Error& cause) {
  return Error::WithCause(fmt::format("{}: {}", prefix, cause.Message()), cause);
}

// With five failures in a batch, three are printed, followed by "... and 2 more errors"; the
// summary still counts all five.
constexpr size_t kShownErrors = 3;

}  // namespace

CleanupService::CleanupService(CleanupConfig config, logging::Logger logger, CleanupOptions options)
    : config_(config), logger_(std::move(logger)), options_(options) {}

// A batch size of zero would let ExecuteCleanup succeed without taking anything, and
// ForceCleanupAll would then loop until its context ended.
Result<std::shared_ptr<CleanupService>> NewCleanupService(CleanupConfig config,
                                                          logging::Logger logger,
                                                          CleanupOptions options) {
  if (config.BatchSize <= 0) {
    return Fail(fmt::format("invalid cleanup batch size {}: must be positive", config.BatchSize));
  }
  if (config.CheckInterval <= Duration::zero()) {
    return Fail(fmt::format("invalid cleanup check interval {}: must be positive",
                            FormatDuration(config.CheckInterval)));
  }
  return std::make_shared<CleanupService>(config, std::move(logger), options);
}

void CleanupService::ScheduleCleanup(const std::string& file_path) {
  if (!config_.Enabled) return;
  {
    std::lock_guard lock(mu_);
    pending_files_.push_back(file_path);
  }
  logging::Console(fmt::format("Scheduled file for cleanup: {}", file_path));
}

int64_t CleanupService::GetPendingCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(pending_files_.size());
}

// Blocks until the context ends and then returns the context's error, so Ok comes back only when
// the service is disabled.
Status CleanupService::Start(const Context& ctx) {
  if (!config_.Enabled) {
    logging::Console("Cleanup service disabled");
    return Ok();
  }
  std::string retention = FormatDuration(config_.RetentionPeriod);
  logging::Console(fmt::format("Cleanup service started (retention: {}, batch: {})", retention,
                               config_.BatchSize));
  logger_.Info("cleanup service started",
               {{"retention", retention}, {"batch_size", config_.BatchSize}});
  Ticker ticker(config_.CheckInterval);
  while (ticker.Wait(ctx)) {
    if (auto st = ExecuteCleanup(ctx); !st) {
      logging::Console(fmt::format("Cleanup error: {}", st.error().Message()));
    }
  }
  logging::Console("Cleanup service shutting down...");
  return Fail(ctx.Err().value_or(Error::Canceled()));
}

Status CleanupService::ExecuteCleanup(const Context& ctx) {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mu_);
    if (pending_files_.empty()) return Ok();
    // With 250 paths queued and a batch size of 100, successive runs take 100, 100 and 50. The
    // inner max keeps a negative size from turning into a huge unsigned one.
    size_t size = std::min(pending_files_.size(),
                           static_cast<size_t>(std::max<int64_t>(config_.BatchSize, 0)));
    batch.reserve(size);
    for (size_t i = 0; i < size; ++i) {
      // Entries leave the queue under the lock, so concurrent runs never take the same one.
      batch.push_back(std::move(pending_files_.front()));
      pending_files_.pop_front();
    }
  }
  logging::Console(fmt::format("Executing cleanup batch (size: {})", batch.size()));
  logging::Console(fmt::format("Processing {} files for cleanup", batch.size()));

  int64_t cleaned = 0;
  std::vector<Error> errors;
  for (const auto& path : batch) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (auto st = cleanupFile(path); !st) {
      errors.push_back(Error::WithCause(
          fmt::format("Failed to cleanup file {}: {}", path, st.error().Message()), st.error()));
    } else {
      ++cleaned;
    }
  }

  logging::Console(
      fmt::format("Cleanup batch completed (cleaned: {}, errors: {})", cleaned, errors.size()));
  logger_.Info("cleanup batch completed",
               {{"cleaned", cleaned}, {"errors", static_cast<int64_t>(errors.size())}});
  for (size_t i = 0; i < errors.size() && i < kShownErrors; ++i) {
    logging::Console(fmt::format("Error: {}", errors[i].Message()));
    logger_.Warn("cleanup error", {{"error", errors[i]}});
  }
  if (errors.size() > kShownErrors) {
    logging::Console(fmt::format("... and {} more errors", errors.size() - kShownErrors));
  }
  return Ok();
}

Status CleanupService::cleanupFile(const std::string& file_path) const {
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) {
    // A missing file counts as success, which makes a path queued twice harmless.
    if (errno == ENOENT) return Ok();
    return Fail(WrapWith("Failed to get file info", Error::FromErrno(errno, "stat", file_path)));
  }
  if (config_.RetentionPeriod > Duration::zero()) {
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto age = std::chrono::system_clock::now() - modified;
    // With a retention of 72h, a file modified 71h ago stays and one of exactly 72h goes. A
    // modification time in the future gives a negative age and counts as too new. A retention of
    // zero skips this test.
    if (age < config_.RetentionPeriod) {
      logging::Console(fmt::format("File too new to cleanup: {}", file_path));
      return Ok();
    }
  }
  if (::unlink(file_path.c_str()) != 0) {
    return Fail(WrapWith("Failed to remove file", Error::FromErrno(errno, "remove", file_path)));
  }
  logging::Console(fmt::format("File cleaned up: {}", file_path));
  // Called without mu_ held, and only after an unlink that succeeded here, not for a file found
  // missing.
  if (options_.on_deleted) options_.on_deleted(file_path);
  return Ok();
}

// The count is read again on each pass, so paths queued during the drain are handled too. The
// retention test in cleanupFile applies here as well.
Status CleanupService::ForceCleanupAll(const Context& ctx) {
  logging::Console("Force cleanup requested");
  while (GetPendingCount() > 0) {
    if (auto st = ExecuteCleanup(ctx); !st) return st;
    if (!ctx.SleepFor(options_.drain_pause)) return Fail(ctx.Err().value_or(Error::Canceled()));
  }
  logging::Console("Force cleanup complete");
  return Ok();
}

}  // namespace segmill::transfer
