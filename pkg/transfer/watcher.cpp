/*
 * Turns file system notices for one event folder into transfer queue entries, with a settling
 * delay in between. Start pulls notices from the notifier one by one; media files get a timer in
 * pending_files_, playlists go straight to their sink. When a timer fires, processFile runs on the
 * timer pool, checks the file and builds the item for the queue. A further write replaces the
 * timer, a removal cancels it, and HandOnSettling takes over the timers that have not fired. The
 * map is changed only under mu_, while processFile runs without that lock.
 */
#include "pkg/transfer/watcher.h"

#include "pkg/archive/layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "pkg/transfer/event_files.h"
#include "pkg/transfer/walk.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {

namespace {

// Settled files only need a stat and a queue insertion each; two threads keep
// a slow one from holding up the rest.
constexpr size_t kSettledFileRunners = 2;

}  // namespace

// A path outside the event folder and a path that EntryOf does not recognise both give empty text,
// so a caller cannot tell the two apart.
std::string extractResolution(const std::string& event_dir, const std::string& file_path) {
  auto rel = RelativePath(event_dir, file_path);
  if (!rel) return "";
  auto entry = archive::EntryOf(*rel);
  return entry ? entry->label : "";
}

// The event folder is cleaned before its last element is taken, because a trailing "/" would
// otherwise leave an empty name: "/rec/game/" becomes "/rec/game" and then "game". An unrecognised
// "x/y.bin" then goes to "game/x/y.bin".
std::string ShareDestination(const std::string& event_dir, const std::string& relative) {
  const std::string event = utils::BaseName(utils::CleanPath(event_dir));
  if (auto entry = archive::EntryOf(relative)) {
    return archive::SharePath(event, entry->label, entry->file);
  }
  // Not a file the recorder writes; it keeps its place below the event all
  // the same.
  return utils::SafeJoin(event, {relative});
}

// The generator is shared and seeded once, and drawing from it changes its state. The lock is
// needed because two pool threads, and a caller of HandOnSettling, can be making ids at the same
// moment.
std::string generateID() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  int64_t n;
  {
    std::lock_guard lock(mu);
    n = std::uniform_int_distribution<int64_t>(0, 999)(rng);
  }
  return fmt::format("transfer_{}_{}", Time::Now().UnixNanos(), n);
}

// Only stores its parts and sets up the pool; no folder is watched yet. The registry is held by
// reference, so it must outlive the watcher.
FileWatcher::FileWatcher(std::string output_dir, ItemSink queue, Duration settling_delay,
                         std::unique_ptr<notify::Notifier> watcher, logging::Logger logger,
                         health::Registry& registry, PlaylistSink playlists)
    : output_dir_(std::move(output_dir)),
      queue_(std::move(queue)),
      playlists_(std::move(playlists)),
      settingDelay_(settling_delay),
      watcher_(std::move(watcher)),
      logger_(std::move(logger)),
      registry_(registry),
      timers_(kSettledFileRunners) {}

// Stops the pool for a watcher whose Start never ran. After Start has ended this is a second
// Shutdown, since handOnPending has already made the first.
FileWatcher::~FileWatcher() { timers_.Shutdown(); }

Result<std::shared_ptr<FileWatcher>> NewFileWatcher(std::string output_dir, ItemSink queue,
                                                    Duration settling_delay, logging::Logger logger,
                                                    health::Registry& registry,
                                                    PlaylistSink playlists) {
  auto notifier = notify::Open();
  if (!notifier) return Fail(notifier.error());
  return std::make_shared<FileWatcher>(std::move(output_dir), std::move(queue), settling_delay,
                                       std::move(*notifier), std::move(logger), registry,
                                       std::move(playlists));
}

// An entry stays in the map until processFile has returned, so files being processed on the pool
// are counted as well as those still waiting.
size_t FileWatcher::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_files_.size();
}

void FileWatcher::AddWatches(ExistingFiles existing) {
  // The first call's choice holds for good: after AddWatches(kLeave), the kSchedule call in Start
  // changes nothing. A second caller arriving during the walk waits until it is finished.
  std::call_once(watched_, [&] { addWatchRecursive(output_dir_, true, existing); });
}

Status FileWatcher::Start(const Context& ctx) {
  // Runs on every way out of Start. The notifier is closed before the pending files are handed on,
  // and both happen before the caller sees the returned status.
  struct OnExit {
    FileWatcher& w;
    ~OnExit() {
      w.watcher_->Close();
      w.handOnPending();
    }
  } on_exit{*this};

  AddWatches(ExistingFiles::kSchedule);
  logging::Console(fmt::format("Starting file watcher on {}", output_dir_));
  logger_.Info("file watcher started", {{"dir", output_dir_}});

  for (;;) {
    auto notice = watcher_->Stream().Receive(ctx);
    // Receive comes back empty both when the context ends and when the stream closes; the
    // context's own error tells which it was.
    if (!notice) {
      if (auto err = ctx.Err()) {
        logging::Console("File watcher shutting down...");
        logger_.Info("file watcher shutting down");
        return Fail(*err);
      }
      return Fail(Error("Watcher events channel closed", kClosed));
    }
    if (auto* event = std::get_if<notify::Event>(&*notice)) {
      handleFileEvent(*event);
    } else {
      // An error from the notifier is reported but does not end the loop, so later notices are
      // still handled.
      const Error& err = std::get<Error>(*notice);
      logging::Console(fmt::format("Watcher error: {}", err.Message()));
      logger_.Error("watcher error", {{"error", err.Message()}});
    }
  }
}

void FileWatcher::addWatch(const std::string& dir, bool follow_link) {
  if (auto st = watcher_->Add(dir, follow_link); !st) {
    logging::Console(fmt::format("Failed to watch directory {}: {}", dir, st.error().Message()));
    return;
  }
  logging::Console(fmt::format("Watching directory {}", dir));
}

void FileWatcher::addWatchRecursive(const std::string& root, bool is_root, ExistingFiles existing) {
  // Each folder is watched before it is listed, so a file lands either in
  // the listing or in an event of the watch, whenever it arrives.
  WalkTree(
      root,
      [&](const std::string& path, const EntryInfo& info, const std::optional<Error>& err) {
        if (err) {
          logging::Console(fmt::format("Error walking path {}: {}", path, err->Message()));
        } else if (info.is_dir) {
          // Only the output folder itself may be reached through a link. Folders found below it,
          // and new folders walked later with is_root false, are added without following links.
          addWatch(path, is_root && path == root);
        } else if (existing == ExistingFiles::kSchedule && info.is_regular) {
          handleFile(path);
        }
      },
      /*follow_root=*/is_root);
}

void FileWatcher::handleFile(const std::string& path) {
  switch (ClassifyEventFile(output_dir_, path)) {
    case EventFile::kMedia:
      scheduleTransfer(path);
      return;
    case EventFile::kVariantPlaylist:
    case EventFile::kEventIndex:
      // The sink runs on the thread that called, which holds up the loop or the walk until it
      // returns. It is tested first because calling an empty std::function throws.
      if (playlists_) playlists_(path);
      return;
    case EventFile::kOther:
      return;
  }
}

void FileWatcher::handleFileEvent(const notify::Event& event) {
  const std::string& path = event.Name;
  // Creation and write are tested before removal, so a notice carrying both restarts the timer,
  // and processFile finds out later whether the file is still there.
  if (event.Has(notify::kCreate) || event.Has(notify::kWrite)) {
    handleFile(path);
  } else if (event.Has(notify::kRemove) &&
             ClassifyEventFile(output_dir_, path) == EventFile::kMedia) {
    cancelPendingTransfer(path);
  }
  if (event.Has(notify::kCreate)) {
    // The entry's own type: a link to a folder elsewhere is not a folder here.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // Walks the whole new subtree, since files and folders may have been made inside it before
      // its watch existed.
      addWatchRecursive(path, false, ExistingFiles::kSchedule);
    }
  }
}

// Every call moves the deadline: with a delay of 5 s, writes at 0 s and 3 s lead to one hand-on at
// 8 s. The lock is held from Schedule until the entry is stored, so even a timer that fires at
// once cannot look for its entry before it is there.
void FileWatcher::scheduleTransfer(const std::string& file_path) {
  std::lock_guard lock(mu_);
  auto it = pending_files_.find(file_path);
  if (it != pending_files_.end()) timers_.Cancel(it->second.timer);
  // The fired timer drops only its own entry: a newer timer stored meanwhile
  // for the same file must stay stoppable by a removal.
  const uint64_t id = ++next_timer_id_;
  uint64_t timer = timers_.Schedule(Clock::now() + settingDelay_, [this, id, file_path] {
    processFile(file_path);
    std::lock_guard lock(mu_);
    auto mine = pending_files_.find(file_path);
    // If timer 1 is already in processFile when a write arrives, the entry is overwritten with id
    // 2. Timer 1 then finds 2 where it expects 1 and leaves the entry alone.
    if (mine != pending_files_.end() && mine->second.id == id) pending_files_.erase(mine);
  });
  if (timer == 0) return;  // shut down: the watcher has ended
  pending_files_[file_path] = Pending{.timer = timer, .id = id};
  logging::Console(fmt::format("Scheduled file for transfer: {}", file_path));
}

void FileWatcher::cancelPendingTransfer(const std::string& file_path) {
  std::lock_guard lock(mu_);
  auto it = pending_files_.find(file_path);
  if (it == pending_files_.end()) return;
  // A timer that has already fired is not stopped by this; its processFile runs on and then finds
  // no entry to drop.
  timers_.Cancel(it->second.timer);
  pending_files_.erase(it);
  logging::Console(fmt::format("Canceled pending transfer for file: {}", file_path));
}

void FileWatcher::handOnPending() {
  // Waiting files are claimed while their timers can still be cancelled; only then is the pool
  // shut down.
  HandOnSettling();
  timers_.Shutdown();
}

void FileWatcher::HandOnSettling() {
  std::vector<std::string> unfired;
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_files_.begin(); it != pending_files_.end();) {
      // A successful cancel means the timer will not run, so this call alone now handles the file.
      // That keeps a file from being processed both here and on the pool.
      if (timers_.Cancel(it->second.timer)) {
        unfired.push_back(it->first);
        it = pending_files_.erase(it);
      } else {
        ++it;  // being processed on the pool; it drops its own entry
      }
    }
  }
  if (!unfired.empty()) {
    logging::Console(fmt::format("Handing on {} files still settling", unfired.size()));
  }
  // Runs on the caller's thread after mu_ is released, so a slow stat or queue insertion does not
  // block scheduling or the pool's cleanup.
  for (const auto& path : unfired) processFile(path);
}

void FileWatcher::processFile(const std::string& file_path) {
  struct stat st {};
  // The file may have vanished or been replaced during the delay, so it is looked at afresh. lstat
  // describes a link itself, which the regular file test below then turns away.
  if (::lstat(file_path.c_str(), &st) != 0) {
    Error err = Error::FromErrno(errno, "stat", file_path);
    logging::Console(fmt::format("Failed to stat file {}: {}", file_path, err.Message()));
    logger_.Warn("failed to stat file", {{"file", file_path}, {"error", err.Message()}});
    registry_.RecordTransferError(file_path, err);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    logging::Console(fmt::format("Skipping {}: not a regular file", file_path));
    return;
  }
  auto rel = RelativePath(output_dir_, file_path);
  if (!rel) {
    logging::Console(fmt::format("Failed to get relative path for file {}: {}", file_path,
                                 rel.error().Message()));
    logger_.Warn("failed to get relative path",
                 {{"file", file_path}, {"error", rel.error().Message()}});
    registry_.RecordTransferError(file_path, rel.error());
    return;
  }
  TransferItem item;
  item.ID = generateID();
  item.SourcePath = file_path;
  // With the output folder "/rec/game", the file "/rec/game/720p/a.mp4" has the relative path
  // "720p/a.mp4", and "game" is the event name used for the share.
  item.DestinationPath = ShareDestination(output_dir_, *rel);
  item.Resolution = extractResolution(output_dir_, file_path);
  item.Timestamp = Time::Now();
  item.FileSize = static_cast<int64_t>(st.st_size);
  if (auto added = queue_(item); !added) {
    // A file the queue already holds is an expected outcome of repeated sightings, so it is not
    // recorded as a transfer error.
    if (Is(added.error(), kExist)) {
      logging::Console(fmt::format("File already in the transfer queue: {}", file_path));
      return;
    }
    logging::Console(fmt::format("Failed to add file to queue: {}", added.error().Message()));
    logger_.Error("failed to add file to queue",
                  {{"file", file_path}, {"error", added.error().Message()}});
    registry_.RecordTransferError(file_path, added.error());
    return;
  }
  logging::Console(fmt::format("Added file to queue: {}", file_path));
  logger_.Debug("file queued", {{"file", file_path}});
}

}  // namespace segmill::transfer
