#include "pkg/transfer/watcher.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "pkg/transfer/walk.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {

namespace {

// The recorder writes under a hidden temporary name and renames the finished
// file into place; hidden names are never segments to move.
bool IsHidden(const std::string& path) {
  std::string base = utils::BaseName(path);
  return !base.empty() && base[0] == '.';
}

}  // namespace

std::string extractResolution(const std::string& file_path) {
  std::string dir = utils::DirName(file_path);
  size_t start = 0;
  while (start <= dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    std::string_view part(dir.data() + start, end - start);
    if (!part.empty() && part.back() == 'p') return std::string(part);
    start = end + 1;
  }
  return "";
}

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

FileWatcher::FileWatcher(std::string output_dir, ItemSink queue, Duration settling_delay,
                         std::unique_ptr<notify::Notifier> watcher, logging::Logger logger,
                         health::Registry& registry)
    : outputDir_(std::move(output_dir)),
      queue_(std::move(queue)),
      settingDelay_(settling_delay),
      watcher_(std::move(watcher)),
      logger_(std::move(logger)),
      registry_(registry) {}

Result<std::shared_ptr<FileWatcher>> NewFileWatcher(std::string output_dir, ItemSink queue,
                                                    Duration settling_delay, logging::Logger logger,
                                                    health::Registry& registry) {
  auto notifier = notify::Open();
  if (!notifier) return Fail(notifier.error());
  return std::make_shared<FileWatcher>(std::move(output_dir), std::move(queue), settling_delay,
                                       std::move(*notifier), std::move(logger), registry);
}

size_t FileWatcher::PendingCount() const {
  std::lock_guard lock(mu_);
  return pendingFiles_.size();
}

Status FileWatcher::Start(const Context& ctx) {
  struct CloseOnExit {
    notify::Notifier& n;
    ~CloseOnExit() { n.Close(); }
  } close_on_exit{*watcher_};

  addWatchRecursive(outputDir_);
  logging::Console(fmt::format("Starting file watcher on {}", outputDir_));
  logger_.Info("file watcher started", {{"dir", outputDir_}});

  for (;;) {
    auto notice = watcher_->Stream().Receive(ctx);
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
      const Error& err = std::get<Error>(*notice);
      logging::Console(fmt::format("Watcher error: {}", err.Message()));
      logger_.Error("watcher error", {{"error", err.Message()}});
    }
  }
}

void FileWatcher::addWatch(const std::string& dir) {
  if (auto st = watcher_->Add(dir); !st) {
    logging::Console(fmt::format("Failed to watch directory {}: {}", dir, st.error().Message()));
    return;
  }
  logging::Console(fmt::format("Watching directory {}", dir));
}

void FileWatcher::addWatchRecursive(const std::string& root) {
  WalkTree(root,
           [this](const std::string& path, const EntryInfo& info, const std::optional<Error>& err) {
             if (err) {
               logging::Console(fmt::format("Error walking path {}: {}", path, err->Message()));
               return;
             }
             if (info.is_dir) addWatch(path);
           });
}

void FileWatcher::addNewFolder(const std::string& dir) {
  // The recorder creates a resolution folder and writes its first segments at
  // once: whatever lands there before the watch is in place sends no event and
  // would never be moved, so it is picked up here (twice is harmless: a second
  // event only restarts the file's timer).
  WalkTree(dir,
           [&](const std::string& path, const EntryInfo& info, const std::optional<Error>& err) {
             if (err) {
               logging::Console(fmt::format("Error walking path {}: {}", path, err->Message()));
             } else if (info.is_dir) {
               addWatch(path);
             } else if (path != dir && !IsHidden(path) && IsSegmentName(path)) {
               scheduleTransfer(path);
             }
           });
}

void FileWatcher::handleFileEvent(const notify::Event& event) {
  const std::string& path = event.Name;
  if (IsHidden(path)) return;
  if (IsSegmentName(path)) {
    if (event.Has(notify::kCreate) || event.Has(notify::kWrite)) {
      scheduleTransfer(path);
    } else if (event.Has(notify::kRemove)) {
      cancelPendingTransfer(path);
    }
  }
  if (event.Has(notify::kCreate)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) addNewFolder(path);
  }
}

void FileWatcher::scheduleTransfer(const std::string& file_path) {
  std::lock_guard lock(mu_);
  if (auto it = pendingFiles_.find(file_path); it != pendingFiles_.end()) it->second.timer->Stop();
  // The fired timer drops only its own entry: a newer timer stored meanwhile
  // for the same file must stay stoppable by a removal.
  const uint64_t id = ++nextTimerId_;
  std::weak_ptr<FileWatcher> weak = weak_from_this();
  auto timer = std::make_shared<Timer>(settingDelay_, [weak, id, file_path] {
    auto self = weak.lock();
    if (!self) return;
    self->processFile(file_path);
    std::lock_guard lock(self->mu_);
    auto it = self->pendingFiles_.find(file_path);
    if (it != self->pendingFiles_.end() && it->second.id == id) self->pendingFiles_.erase(it);
  });
  pendingFiles_[file_path] = Pending{.timer = std::move(timer), .id = id};
  logging::Console(fmt::format("Scheduled file for transfer: {}", file_path));
}

void FileWatcher::cancelPendingTransfer(const std::string& file_path) {
  std::lock_guard lock(mu_);
  auto it = pendingFiles_.find(file_path);
  if (it == pendingFiles_.end()) return;
  it->second.timer->Stop();
  pendingFiles_.erase(it);
  logging::Console(fmt::format("Canceled pending transfer for file: {}", file_path));
}

void FileWatcher::processFile(const std::string& file_path) {
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) {
    Error err = Error::FromErrno(errno, "stat", file_path);
    logging::Console(fmt::format("Failed to stat file {}: {}", file_path, err.Message()));
    logger_.Warn("failed to stat file", {{"file", file_path}, {"error", err.Message()}});
    registry_.RecordTransferError(file_path, err);
    return;
  }
  std::string resolution = extractResolution(file_path);
  auto rel = RelativePath(outputDir_, file_path);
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
  item.DestinationPath = utils::SafeJoin(utils::BaseName(utils::CleanPath(outputDir_)), {*rel});
  item.Resolution = resolution;
  item.Timestamp = Time::Now();
  item.FileSize = static_cast<int64_t>(st.st_size);
  if (auto added = queue_(item); !added) {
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
