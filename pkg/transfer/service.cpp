/*
 * Wires the parts of one event's transfer together and runs them. A factory connects to the share
 * and builds cleanup, publisher, queue and watcher in that order, since later ones hold callbacks
 * into earlier ones. Start then runs them on threads until the context ends, beside tasks that
 * report counters, flush the journal and offer given-up files again. Files already on disk enter
 * through one scan, which sends playlists to the publisher and media to the queue, or to cleanup
 * if the share has them. Shutdown is meant to follow Start's return, when the workers have handed
 * back what they held and the saved state can include it.
 */
#include "pkg/transfer/service.h"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "pkg/archive/journal.h"
#include "pkg/archive/layout.h"
#include "pkg/transfer/event_files.h"
#include "pkg/transfer/nas.h"
#include "pkg/transfer/walk.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {

namespace {

// Runs `fn` on a task of its own; a result other than cancellation is printed
// with `label` ("Queue error: ...").
std::thread RunTask(const char* label, std::function<Status()> fn) {
  // The thread owns `fn`, but `label` is kept as a bare pointer, so it has to outlive the thread;
  // the string literals passed by Start do. Cancellation is left unprinted because it is the
  // ordinary way for a task to end.
  return std::thread([label, fn = std::move(fn)] {
    if (auto st = fn(); !st && !Is(st.error(), kCanceled)) {
      logging::Console(fmt::format("{}: {}", label, st.error().Message()));
    }
  });
}

}  // namespace

// The fallback shows up in console lines and in the item's Resolution; the destination on the
// share is worked out separately from the relative path.
std::string extractResolutionFromPath(const std::string& event_dir, const std::string& file_path) {
  std::string res = extractResolution(event_dir, file_path);
  return res.empty() ? "unknown" : res;
}

// Built from the clock alone, so it is a label rather than a guard against duplicates: the queue
// recognises a file by its SourcePath.
std::string generateTransferID() {
  return fmt::format("transfer_existing_{}", Time::Now().UnixNanos());
}

// The initialisers of `stats_` and `event_name_` read the members `queue_` and `event_dir_`, not
// the parameters, so the class has to declare those two first. `queue` must not be null; `journal`
// may be, and its users here check for that.
TransferService::TransferService(std::shared_ptr<nas::NASService> nas,
                                 std::shared_ptr<CleanupService> cleanup,
                                 std::shared_ptr<TransferQueue> queue,
                                 std::shared_ptr<FileWatcher> watcher,
                                 std::shared_ptr<PlaylistPublisher> publisher,
                                 std::shared_ptr<archive::Journal> journal, std::string event_dir,
                                 bool cleanup_after_transfer, logging::Logger logger,
                                 health::Registry& registry, ServiceOptions options)
    : watcher_(std::move(watcher)),
      publisher_(std::move(publisher)),
      journal_(std::move(journal)),
      queue_(std::move(queue)),
      nas_(std::move(nas)),
      cleanup_(std::move(cleanup)),
      stats_(queue_->Stats()),
      event_dir_(utils::CleanPath(event_dir)),
      event_name_(utils::BaseName(event_dir_)),
      cleanup_after_transfer_(cleanup_after_transfer),
      logger_(std::move(logger)),
      registry_(registry),
      options_(options) {}

// Returns on the first step that fails, before a service exists, with one exception: a journal
// that cannot be opened costs a warning and the service runs without it. Nothing is copied yet, as
// the queue's workers run from Start on.
Result<std::unique_ptr<TransferService>> NewTransferService(
    const config::Config& cfg, const std::string& output_dir, const std::string& event_name,
    logging::Logger logger, health::Registry& registry, ServiceOptions options) {
  auto opened = nas::NewNASService(nas::NASConfig{.Path = output_dir,
                                                  .Username = cfg.NAS.Username,
                                                  .Password = cfg.NAS.Password,
                                                  .Timeout = cfg.NAS.Timeout,
                                                  .RetryLimit = cfg.NAS.RetryLimit,
                                                  .VerifySize = true});
  if (!opened) return Fail(opened.error());
  std::shared_ptr<nas::NASService> share = std::move(*opened);
  // An unreachable share ends the start here, before leftovers are looked for on it and before the
  // local folder is created.
  if (auto st = share->TestConnection(); !st) {
    logger.Error("failed to connect to NAS", {{"error", st.error().Message()}});
    return Fail(Error::Wrap(st.error(), "failed to connect to NAS: {}"));
  }
  logger.Info("connected to NAS", {{"path", output_dir}});
  registry.RecordNASConnectivity(true);
  // A copy's temporary not written to for twice the copy deadline belongs to
  // no copy still running, in this process or another.
  if (int removed = share->RemoveLeftovers(event_name, 2 * cfg.NAS.Timeout); removed > 0) {
    logging::Console(
        fmt::format("Removed {} unfinished copies left on the share by an earlier run", removed));
  }

  const std::string event_dir = cfg.GetEventPath(event_name);
  // The folder has to exist before the journal is opened in it and the watcher is given it.
  if (auto st = utils::EnsureDir(event_dir); !st) {
    return Fail(Error::Wrap(st.error(), "failed to create local output directory: {}"));
  }
  // What reached the share and which local copies went is added to the
  // event's journal, beside what the recorder stored.
  std::shared_ptr<archive::Journal> journal;
  if (auto j = archive::Journal::Open(event_dir, logger,
                                      {.writer = archive::Journal::Writer::kTransfer})) {
    journal = std::move(*j);
  } else {
    logger.Warn("failed to open journal", {{"error", j.error()}});
  }
  // Captures by value because the cleanup service and the queue keep copies of it long after this
  // function has returned. A path that has no place below the event folder, or no label in the
  // journal's terms, is passed over without a word.
  const auto note = [journal, event_dir](const std::string& path, bool deleted) {
    if (!journal) return;
    auto rel = RelativePath(event_dir, path);
    auto entry = rel ? archive::EntryOf(*rel) : std::nullopt;
    if (!entry || entry->label.empty()) return;
    if (deleted) {
      journal->AddDeleted(entry->label, entry->file);
    } else {
      journal->AddShared(entry->label, entry->file);
    }
  };

  CleanupOptions cleanup_options = options.cleanup;
  // Replaces any `on_deleted` the caller put in `options.cleanup`; the change is made on a copy,
  // so `options` itself reaches the service as it was given.
  cleanup_options.on_deleted = [note](const std::string& path) { note(path, true); };
  // FileSettlingDelay serves twice: here as the cleanup's check interval, and below as the time
  // the watcher lets a file settle.
  auto cleanup = NewCleanupService(
      CleanupConfig{.Enabled = cfg.Cleanup.AfterTransfer,
                    .RetentionPeriod = std::chrono::hours(cfg.Cleanup.RetainHours),
                    .BatchSize = cfg.Cleanup.BatchSize,
                    .CheckInterval = cfg.Transfer.FileSettlingDelay},
      logger, cleanup_options);
  if (!cleanup) return Fail(Error::Wrap(cleanup.error(), "failed to create cleanup service: {}"));

  auto publisher = std::make_shared<PlaylistPublisher>(event_dir, share, logger, options.publisher);
  // Creating the queue also restores its saved items. The callback owns a reference to the
  // publisher and runs on a worker's thread for files copied and for files found on the share, so
  // both end up in the playlists and the journal.
  auto queue = NewTransferQueue(QueueConfig{.WorkerCount = cfg.Transfer.WorkerCount,
                                            .PersistencePath = cfg.GetQueueStatePath(event_name),
                                            .MaxQueueSize = cfg.Transfer.QueueSize,
                                            .BatchSize = cfg.Transfer.BatchSize},
                                share, *cleanup, logger, registry, options.queue,
                                [publisher, note](const TransferItem& item) {
                                  publisher->SegmentOnShare(item.SourcePath);
                                  note(item.SourcePath, false);
                                });
  if (!queue) return Fail(Error::Wrap(queue.error(), "failed to create transfer queue: {}"));
  std::shared_ptr<TransferQueue> q = *queue;
  // The watcher feeds two sinks: settled items go to the queue, whose refusal is returned to the
  // watcher, and changed paths go to the publisher.
  auto watcher = NewFileWatcher(
      event_dir, [q](const TransferItem& item) { return q->Add(item); },
      cfg.Transfer.FileSettlingDelay, logger, registry,
      [publisher](const std::string& path) { publisher->LocalChanged(path); });
  if (!watcher) return Fail(Error::Wrap(watcher.error(), "failed to create file watcher: {}"));

  std::shared_ptr<CleanupService> c = *cleanup;
  // The closures hold shared references, so queue, cleanup service and share stay alive for as
  // long as the registry keeps them, even if the service is gone.
  registry.AttachTransfer(
      q->Stats(), [q] { return q->GetQueueSize(); }, [c] { return c->GetPendingCount(); },
      [share] { return share->IsConnected(); });

  return std::make_unique<TransferService>(share, c, q, *watcher, std::move(publisher),
                                           std::move(journal), event_dir, cfg.Cleanup.AfterTransfer,
                                           std::move(logger), registry, options);
}

// Blocks until the last task has ended. The tasks capture `ctx` and `this` by reference, which
// holds only because they are joined before this returns. A task's error is printed by RunTask and
// does not stop the others or change the result.
Status TransferService::Start(const Context& ctx) {
  std::thread tasks[] = {
      RunTask("Cleanup error", [&] { return cleanup_->Start(ctx); }),
      RunTask("Watcher error", [&] { return watcher_->Start(ctx); }),
      RunTask("Queue error", [&] { return queue_->ProcessQueue(ctx); }),
      RunTask("Playlist error", [&] { return publisher_->Run(ctx); }),
      std::thread([&] { reportStats(ctx); }),
      std::thread([&] { recover(ctx); }),
      std::thread([&] {
        // What waits in the journal is on disk within a second.
        if (!journal_) return;
        // Entries noted after the last tick are written by the Flush in Shutdown.
        Ticker ticker(std::chrono::seconds(1));
        while (ticker.Wait(ctx)) journal_->Tick();
      }),
      std::thread([&] {
        // Read once as this thread starts, so setting `announce_` later has no effect on the
        // running service.
        if (announce_) announce(ctx);
      }),
  };
  logging::Console("Transfer service started");
  logger_.Info("transfer service started");
  for (auto& t : tasks) t.join();
  return Ok();
}

// Does two jobs on one timer: probes a share marked as disconnected, and rescans the event folder
// when the queue has given up items not yet offered again. `offered_` holds the GaveUp count
// already dealt with, so a higher count means files are owed.
void TransferService::recover(const Context& ctx) {
  std::optional<Clock::time_point> last_rescan;
  while (ctx.SleepFor(options_.probe_interval)) {
    const int64_t gave_up = queue_->GaveUp();
    const bool owed = gave_up > offered_.load();
    if (!owed && nas_->IsConnected()) continue;
    // A failed copy or probe cleared the flag; the probe sets it again once
    // the share answers.
    if (!nas_->IsConnected() && !nas_->TestConnection()) continue;
    if (!owed) continue;
    // Measured from the start of the previous rescan; the first one needs no wait. Skipping leaves
    // `offered_` untouched, so the debt is still seen on a later round.
    if (last_rescan && Clock::now() - *last_rescan < options_.rescan_interval) continue;
    last_rescan = Clock::now();
    logging::Console(fmt::format(
        "The share answers: offering again the segments of {} not yet on it", event_name_));
    logger_.Info("share answers, rescanning event folder", {{"dir", event_dir_}});
    scan(event_dir_);
    // Stores the count taken before the scan, not the present one. With 3 given up at the top of
    // the round and 5 by now, 3 is stored and the next round still finds 2 owed; storing 5 would
    // forget them.
    offered_.store(gave_up);
  }
}

// An idle queue is not enough: an item given up has left the queue without reaching the share.
// With GaveUp at 2 and `offered_` at 0 the backlog counts as not empty until recover has
// rescanned.
bool TransferService::backlogEmpty() const {
  return queue_->Idle() && watcher_->PendingCount() == 0 && queue_->GaveUp() == offered_.load();
}

// Looks once at the start, then on each interval. The flag makes the line appear once per
// emptying: new work clears it, and the next empty backlog prints again. Shutdown reads the same
// flag so as not to repeat the line.
void TransferService::announce(const Context& ctx) {
  do {
    if (!backlogEmpty()) {
      said_all_on_share_.store(false);
    } else if (!said_all_on_share_.exchange(true)) {
      // The playlists first, so that the line also means the share plays.
      publisher_->PublishAll();
      logging::Console(fmt::format("every segment of {} is on the share", event_name_));
    }
  } while (ctx.SleepFor(options_.backlog_check));
}

// Needs ProcessQueue running on another thread, or waiting items would keep it here until the
// context ends. Unlike backlogEmpty it does not look at GaveUp, so files given up do not hold it
// back, and its return does not prove that they arrived.
void TransferService::Drain(const Context& ctx) {
  watcher_->HandOnSettling();
  // Files whose creation the watcher has not seen yet are found here; a file
  // both find is queued once.
  scan(event_dir_);
  while (!ctx.Done()) {
    // Repeated on each round because files can begin settling after the first call.
    watcher_->HandOnSettling();
    if (queue_->Idle() && watcher_->PendingCount() == 0) return;
    ctx.SleepFor(std::chrono::milliseconds(100));
  }
}

// Walks the local folder, so a segment whose local copy was already cleaned up is not looked for.
// Returns paths relative to the event folder.
std::vector<std::string> TransferService::notOnShare() const {
  std::vector<std::string> missing;
  WalkTree(event_dir_,
           [&](const std::string& path, const EntryInfo& info, const std::optional<Error>& err) {
             if (err || !info.is_regular) return;
             if (ClassifyEventFile(event_dir_, path) != EventFile::kMedia) return;
             auto rel = RelativePath(event_dir_, path);
             if (!rel) return;
             auto there = nas_->FileExists(ShareDestination(event_dir_, *rel), info.size);
             // A check that fails counts as missing too, so a segment is not reported as present
             // without an answer from the share.
             if (!there || !*there) missing.push_back(*rel);
           });
  return missing;
}

void TransferService::reportStats(const Context& ctx) {
  Clock::time_point next = Clock::now();
  for (;;) {
    // Steps from the previous due time rather than from now, so the work of a round does not shift
    // the schedule: with a 60 s interval the reports fall due at 60, 120 and 180 s even if one
    // takes 2 s.
    next += options_.stats_interval;
    if (!ctx.WaitUntil(next)) return;
    health::TransferStats s = stats_->GetStats();
    int64_t queue_size = queue_->GetQueueSize();
    int64_t cleanup_pending = cleanup_->GetPendingCount();
    // The history's backlog chart needs a sample each minute, watched or not.
    registry_.RecordTransferBacklog(queue_size);
    logging::Console(fmt::format(
        "Transfer Stats: Added: {}, Completed: {}, Failed: {}, Pending: {}, Bytes: {}, Queue "
        "Size: {}, Cleanup Pending: {}",
        s.Added, s.Completed, s.Failed, s.Pending, s.BytesTransferred, queue_size,
        cleanup_pending));
    logger_.Info("transfer stats", {{"added", s.Added},
                                    {"completed", s.Completed},
                                    {"failed", s.Failed},
                                    {"pending", s.Pending},
                                    {"bytes", s.BytesTransferred},
                                    {"queue_size", queue_size},
                                    {"cleanup_pending", cleanup_pending}});
  }
}

// `ctx` bounds the forced cleanup alone. The state is saved first, so the waiting items are on
// disk before the slower work on the share begins.
Status TransferService::Shutdown(const Context& ctx) {
  logging::Console("Shutting down transfer service...");
  if (auto st = queue_->SaveState(); !st) {
    return Fail(Error::Wrap(st.error(), "Failed to save queue state: {}"));
  }
  // The recorder has closed its playlists by now: the share's copies list
  // every segment moved, and are finished where nothing is missing.
  publisher_->PublishAll();
  // The result is kept and judged after the journal's flush, so that deletions already made are
  // written down even if the cleanup failed part way.
  const Status cleaned = cleanup_->ForceCleanupAll(ctx);
  if (journal_) journal_->Flush();
  if (!cleaned) return Fail(Error::Wrap(cleaned.error(), "Failed to force cleanup: {}"));
  // Looked for before the share is dropped: a UNC share unmapped would lack
  // everything.
  const std::vector<std::string> missing = notOnShare();
  if (missing.empty()) {
    if (!said_all_on_share_.exchange(true)) {
      logging::Console(fmt::format("every segment of {} is on the share", event_name_));
    }
  } else {
    // Keeps the line readable when much is missing: 23 segments give 20 names followed by " and 3
    // more". The count at the front is the full one.
    constexpr size_t kNamed = 20;
    std::string names;
    for (size_t i = 0; i < missing.size() && i < kNamed; ++i) {
      names += (i == 0 ? "" : ", ") + missing[i];
    }
    if (missing.size() > kNamed) names += fmt::format(" and {} more", missing.size() - kNamed);
    logging::Console(fmt::format(
        "{} segments of {} are not on the share yet (segmill -transfer -event {} moves them): {}",
        missing.size(), event_name_, event_name_, names));
    logger_.Warn("segments not on the share at shutdown",
                 {{"event", event_name_}, {"count", static_cast<int64_t>(missing.size())}});
  }
  nas_->Disconnect();
  registry_.RecordNASConnectivity(false);
  logging::Console("Transfer service shut down");
  logger_.Info("transfer service shut down");
  return Ok();
}

void TransferService::WatchEventFolder() { watcher_->AddWatches(ExistingFiles::kSchedule); }

void TransferService::QueueExistingFiles(const std::string& local_event_path) {
  // The watches are set before the scan so that a file created meanwhile is not missed between the
  // two; if both find it, the queue refuses the second. Files already there are left to the scan.
  watcher_->AddWatches(ExistingFiles::kLeave);
  scan(local_event_path);
  // What an earlier run moved is listed on the share at once; the rest
  // follows as the queue moves it.
  publisher_->PublishAll();
}

// Runs on the caller's thread, for the first pass as well as for recover and Drain, so it must
// cope with files that are already queued. Of 10 segments with 4 on the share and cleanup on, it
// returns 6, 4 and 4: `scheduled` is a part of `already`. Files that failed or were refused are in
// none of the counts.
TransferService::ScanCounts TransferService::scan(const std::string& local_event_path) {
  logging::Console(fmt::format("Scanning for existing files in: {}", local_event_path));
  const std::string event_name = utils::BaseName(utils::CleanPath(local_event_path));
  int64_t queued = 0, already = 0, scheduled = 0;

  WalkTree(local_event_path, [&](const std::string& path, const EntryInfo& info,
                                 const std::optional<Error>& err) {
    // One unreadable entry is reported and the walk goes on.
    if (err) {
      logging::Console(fmt::format("Error accessing path {}: {}", path, err->Message()));
      return;
    }
    if (info.is_dir) return;
    const EventFile kind = ClassifyEventFile(local_event_path, path);
    if (kind == EventFile::kOther) return;
    if (!info.is_regular) {
      logging::Console(fmt::format("Skipping {}: not a regular file", path));
      return;
    }
    if (kind != EventFile::kMedia) {
      publisher_->LocalChanged(path);
      return;
    }
    const std::string resolution = extractResolutionFromPath(local_event_path, path);
    auto rel = RelativePath(local_event_path, path);
    if (!rel) {
      logging::Console(
          fmt::format("Failed to get relative path for {}: {}", path, rel.error().Message()));
      logger_.Warn("failed to get relative path",
                   {{"file", path}, {"error", rel.error().Message()}});
      registry_.RecordTransferError(path, rel.error());
      return;
    }
    const std::string destination = ShareDestination(local_event_path, *rel);

    auto exists = nas_->FileExists(destination, info.size);
    // No return here: if the share cannot answer, the file is queued all the same, and the worker
    // skips it later should it turn out to be there.
    if (!exists) {
      logging::Console(fmt::format("Failed to check NAS file existence for {}: {}", path,
                                   exists.error().Message()));
    } else if (*exists) {
      logging::Console(fmt::format("File already exists on NAS: {} ({}, {} bytes)", path,
                                   resolution, info.size));
      ++already;
      // This file will not pass through the queue, so the publisher has to be told here instead of
      // by the queue's callback.
      publisher_->SegmentOnShare(path);
      if (!cleanup_after_transfer_) return;
      // If the event folder lies on the share, source and destination can be one file, and
      // cleaning up the "local" copy would delete the only one.
      if (IsItsOwnShareCopy(*nas_, path, destination)) return;
      cleanup_->ScheduleCleanup(path);
      ++scheduled;
      return;
    }

    TransferItem item;
    item.ID = generateTransferID();
    item.SourcePath = path;
    item.DestinationPath = destination;
    item.Resolution = resolution;
    // The queue hands out the newest Timestamp first, so using the modification time lets fresh
    // recordings go ahead of an old backlog found by a rescan.
    item.Timestamp = info.mod_time;
    item.FileSize = info.size;
    if (auto st = queue_->Add(item); !st) {
      // Expected when a scan overlaps the watcher or the restored state, so it is not recorded as
      // a transfer error.
      if (Is(st.error(), kExist)) {
        logging::Console(fmt::format("File already in the transfer queue: {}", path));
        return;
      }
      logging::Console(fmt::format("Failed to queue file {}: {}", path, st.error().Message()));
      logger_.Error("failed to queue file", {{"file", path}, {"error", st.error().Message()}});
      registry_.RecordTransferError(path, st.error());
      return;
    }
    logging::Console(fmt::format("Queued file: {} ({}, {} bytes)", path, resolution, info.size));
    ++queued;
  });

  logging::Console(fmt::format(
      "File scan completed - Queued: {}, Already transferred: {}, Scheduled for cleanup: {}",
      queued, already, scheduled));
  return {queued, already, scheduled};
}

}  // namespace segmill::transfer
