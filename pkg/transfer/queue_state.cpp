// The transfer queue's SaveState and LoadState: the file side of the state
// whose text state_file.cpp defines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/transfer/queue.h"
#include "pkg/transfer/state_file.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {

namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      Error err = Error::FromErrno(errno, "read", path);
      ::close(fd);
      return Fail(err);
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

Status WriteAllTo(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path));
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return Ok();
}

// Replaces `path` with `text` so that a reader, or a restart after a crash in
// the middle, finds either the old state or the new one, never a torn file.
Status ReplaceFile(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", tmp));
  Status st = WriteAllTo(fd, text, tmp);
  if (st && ::fsync(fd) != 0) st = Fail(Error::FromErrno(errno, "sync", tmp));
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno(errno, "close", tmp));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Fail(Error::FromErrno(errno, "rename", path));
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Make the rename itself durable; a failure here leaves a good file behind.
  int dir = ::open(utils::DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Ok();
}

}  // namespace

Status TransferQueue::SaveState() {
  // save_mu_ keeps two saves from interleaving and makes the later snapshot
  // the one written last; mu_ is held only to copy the items and counters, so
  // adding and handing out items go on while the file is encoded and written.
  std::lock_guard saving(save_mu_);
  std::vector<PriorityQueue::Entry> snapshot;
  health::TransferStats stats;
  {
    std::shared_lock lock(mu_);
    snapshot = items_.Snapshot();
    stats = stats_->GetStats();
  }
  const std::vector<TransferItem> items = PriorityQueue::InLeavingOrder(std::move(snapshot));
  std::vector<const TransferItem*> listed;
  listed.reserve(items.size());
  for (const auto& item : items) listed.push_back(&item);
  std::string text = EncodeQueueState(listed, stats, Time::Now());
  if (auto st = ReplaceFile(config_.PersistencePath, text); !st) {
    logger_.Error("failed to save queue state", {{"error", st.error()}});
    return Fail(Error::WithCause(
        fmt::format("Failed to save queue state: {}", st.error().Message()), st.error()));
  }
  return Ok();
}

Status TransferQueue::LoadState() {
  auto text = ReadWholeFile(config_.PersistencePath);
  if (!text) {
    // No file yet: an ordinary first start.
    if (Is(text.error(), kNotExist)) return Ok();
    logger_.Error("failed to load queue state", {{"error", text.error()}});
    return Fail(Error::WithCause(
        fmt::format("Failed to load queue state: {}", text.error().Message()), text.error()));
  }
  auto state = DecodeQueueState(*text);
  if (!state) {
    return Fail(Error::WithCause(
        fmt::format("Failed to load queue state: {}", state.error().Message()), state.error()));
  }
  std::vector<std::pair<std::string, Error>> dropped;
  int64_t restored = 0;
  {
    std::unique_lock lock(mu_);
    for (auto& item : state->items) {
      // Only waiting items come back; any other state belonged to a worker.
      if (item.Status != TransferStatus::kPending && item.Status != TransferStatus::kFailed) {
        continue;
      }
      // The file is edited by hand at times: a destination that climbs out
      // of the share would have a worker write anywhere the process may.
      if (!utils::StaysInside(item.DestinationPath)) {
        dropped.emplace_back(
            item.SourcePath,
            Error(fmt::format("destination {} leaves the share folder", item.DestinationPath)));
        continue;
      }
      if (!queued_sources_.insert(utils::CleanPath(item.SourcePath)).second) {
        dropped.emplace_back(item.SourcePath, Error("listed twice in the saved queue state"));
        continue;
      }
      items_.Push(std::move(item));
    }
    if (state->stats) stats_->Replace(*state->stats);
    restored = items_.Len();
  }
  for (const auto& [file, err] : dropped) {
    logging::Console(fmt::format("Dropped saved queue item {}: {}", file, err.Message()));
    logger_.Warn("dropped saved queue item", {{"file", file}, {"error", err}});
    registry_.RecordTransferError(file, err);
  }
  Time saved = state->timestamp;
  saved.nanos = 0;
  logging::Console(
      fmt::format("Loaded queue state: {} items restored from {}", restored, FormatRFC3339(saved)));
  return Ok();
}

}  // namespace segmill::transfer
