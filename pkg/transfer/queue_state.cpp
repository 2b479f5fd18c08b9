// The transfer queue's SaveState and LoadState: the file side of the state
// whose text state_file.cpp defines.
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/transfer/queue.h"
#include "pkg/transfer/state_file.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {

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
  if (auto st = utils::ReplaceFile(config_.PersistencePath, text, 0644); !st) {
    logger_.Error("failed to save queue state", {{"error", st.error()}});
    return Fail(Error::WithCause(
        fmt::format("Failed to save queue state: {}", st.error().Message()), st.error()));
  }
  return Ok();
}

Status TransferQueue::LoadState() {
  auto text = utils::ReadFile(config_.PersistencePath);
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
