/*
 * Writes share versions of an event's playlists and index that list only what the share holds.
 * LocalChanged and SegmentOnShare mark work under mu_ and wake Run, which takes what is due, lets
 * go of mu_ and publishes under publish_mu_. publishFolder filters a playlist and remembers the
 * text it wrote; a folder's first publication also triggers publishIndex, because the index lists
 * only published variants. PublishAll makes the same pass over all folders at once, and a failed
 * write marks its folder or the index again.
 */
#include "pkg/transfer/playlist_publisher.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/archive/layout.h"
#include "pkg/archive/recording_playlist.h"
#include "pkg/transfer/event_files.h"
#include "pkg/transfer/walk.h"
#include "pkg/utils/dir_listing.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {

// event_name_ is computed from the cleaned event_dir_, so event_dir_ must stay declared before it.
PlaylistPublisher::PlaylistPublisher(std::string event_dir, std::shared_ptr<nas::NASService> nas,
                                     logging::Logger logger, PublisherOptions options)
    : event_dir_(utils::CleanPath(event_dir)),
      event_name_(utils::BaseName(event_dir_)),
      nas_(std::move(nas)),
      logger_(std::move(logger)),
      options_(options) {}

// "v1/a.ts" below the event folder gives "v1"; "index.m3u8" and "v1/x/a.ts" give empty text, as
// neither sits directly in a variant folder.
std::string PlaylistPublisher::labelOf(const std::string& path) const {
  auto rel = RelativePath(event_dir_, path);
  if (!rel) return "";
  std::string dir = utils::DirName(*rel);
  if (dir == "." || dir.find('/') != std::string::npos) return "";
  return dir;
}

// The caller holds mu_. A label seen for the first time gets its entry here.
void PlaylistPublisher::markLocked(const std::string& label) {
  waiting_[label].dirty = true;
  cv_.notify_all();
}

void PlaylistPublisher::LocalChanged(const std::string& path) {
  switch (ClassifyEventFile(event_dir_, path)) {
    case EventFile::kVariantPlaylist: {
      std::lock_guard lock(mu_);
      // The classification has already required a direct variant folder, so the label is not empty
      // here.
      markLocked(labelOf(path));
      return;
    }
    case EventFile::kEventIndex: {
      std::lock_guard lock(mu_);
      index_.dirty = true;
      cv_.notify_all();
      return;
    }
    default:
      return;
  }
}

void PlaylistPublisher::SegmentOnShare(const std::string& local_path) {
  std::string label = labelOf(local_path);
  if (label.empty()) return;
  std::lock_guard lock(mu_);
  // The name travels with the mark, so publishFolder can count the file as present without looking
  // on the share.
  waiting_[label].names.push_back(utils::BaseName(local_path));
  markLocked(label);
}

Status PlaylistPublisher::Run(const Context& ctx) {
  // Taking mu_ before notifying keeps the wake-up from falling between Run's check of the context
  // and its wait, where it would be lost and Run could sleep on.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  for (;;) {
    std::vector<std::pair<std::string, std::vector<std::string>>> due;
    bool index = false;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (ctx.Done()) return Fail(ctx.Err().value_or(Error::Canceled()));
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        // Whether `w` is due now; otherwise notes when it will be.
        auto take = [&](Waiting& w) {
          if (!w.dirty) return false;
          // With an interval of 1 s, a folder taken at 10.0 and marked at 10.3 is due at 11.0: it
          // stays marked and 11.0 becomes a candidate for the next wake-up. One never taken is due
          // now.
          const auto at = w.last ? *w.last + options_.min_interval : now;
          if (at > now) {
            next = next ? std::min(*next, at) : at;
            return false;
          }
          w.dirty = false;
          // Set when the folder is taken, not when it is written, so a failed write that marks the
          // folder again still waits out the interval instead of retrying in a tight loop.
          w.last = now;
          return true;
        };
        for (auto& [label, w] : waiting_) {
          if (take(w)) due.emplace_back(label, std::exchange(w.names, {}));
        }
        index = take(index_);
        if (!due.empty() || index) break;
        if (next) {
          cv_.wait_until(lock, *next);
        } else {
          cv_.wait(lock);
        }
      }
    }
    std::lock_guard publishing(publish_mu_);
    for (auto& [label, names] : due) {
      // Folders go before the index, so a variant published for the first time appears in the
      // index in the same pass.
      if (publishFolder(label, std::move(names), false)) index = true;
    }
    if (index) publishIndex();
  }
}

void PlaylistPublisher::PublishAll() {
  std::lock_guard publishing(publish_mu_);
  std::map<std::string, std::vector<std::string>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [label, w] : waiting_) {
      // This pass covers the marks it clears; a change that arrives later sets a new one, which is
      // left for Run.
      w.dirty = false;
      all[label] = std::exchange(w.names, {});
    }
    index_.dirty = false;
  }
  // Folders whose playlist was written after the last change this process
  // saw (or before it started) are found in the event folder itself.
  if (auto entries = utils::ListDir(event_dir_)) {
    for (const auto& entry : *entries) {
      struct stat st {};
      std::string playlist =
          utils::SafeJoin(event_dir_, {entry.Name, archive::kRecordingPlaylistName});
      // Indexing the map adds the folder with no reported names, or leaves the names already taken
      // for it untouched.
      if (::lstat(playlist.c_str(), &st) == 0 && S_ISREG(st.st_mode)) all[entry.Name];
    }
  }
  for (auto& [label, names] : all) publishFolder(label, std::move(names), true);
  publishIndex();
}

bool PlaylistPublisher::isOnShare(const std::string& label, const std::string& file) const {
  // A local file still there gives the size a complete copy has; one the
  // clean-up deleted was copied and verified before.
  int64_t size = 0;
  struct stat st {};
  std::string local = utils::SafeJoin(event_dir_, {label, file});
  if (::lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    size = static_cast<int64_t>(st.st_size);
  }
  // A local file of 5000 bytes accepts only a share file of that size, so a partial copy does not
  // count; 0 accepts any size. A failed lookup counts as not there.
  auto exists = nas_->FileExists(archive::SharePath(event_name_, label, file), size);
  return exists && *exists;
}

Status PlaylistPublisher::writeToShare(const std::string& relative, const std::string& text) const {
  return nas_->WriteFile(relative, text);
}

bool PlaylistPublisher::publishFolder(const std::string& label, std::vector<std::string> arrived,
                                      bool look_again) {
  // Links are never followed: the files of a linked folder are never moved.
  struct stat dir {};
  const std::string local_dir = utils::SafeJoin(event_dir_, {label});
  if (::lstat(local_dir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
  Folder& folder = folders_[label];
  // Merged before the playlist is read, so the reported names are kept even when one of the
  // returns below ends this pass.
  for (auto& name : arrived) {
    folder.missing.erase(name);
    folder.on_share.insert(std::move(name));
  }

  const std::string local = utils::SafeJoin(local_dir, {archive::kRecordingPlaylistName});
  auto text = utils::ReadFile(local);
  if (!text) {
    if (!Is(text.error(), kNotExist)) {
      logger_.Warn("failed to read recording playlist", {{"path", local}, {"error", text.error()}});
    }
    return false;
  }
  auto contents = archive::ParseRecordingPlaylist(*text);
  if (!contents) {
    logger_.Warn("ignoring recording playlist", {{"path", local}, {"error", contents.error()}});
    return false;
  }

  std::vector<archive::RecordedSegment> present;
  present.reserve(contents->segments.size());
  auto on_share = [&](const std::string& file) {
    if (folder.on_share.contains(file)) return true;
    // Run trusts an earlier miss and waits for SegmentOnShare to report the file, which spares a
    // share lookup per missing entry on each pass. PublishAll sets look_again and asks anew.
    if (!look_again && folder.missing.contains(file)) return false;
    // A name lives in one of the two sets, never both: a long event lists
    // hundreds of thousands of them.
    if (isOnShare(label, file)) {
      folder.missing.erase(file);
      folder.on_share.insert(file);
      return true;
    }
    folder.missing.insert(file);
    return false;
  };
  for (auto& segment : contents->segments) {
    // A gap has no file to wait for. A fragment is playable only with its
    // init section beside it.
    if (segment.gap ||
        (on_share(segment.file) && (segment.init.empty() || on_share(segment.init)))) {
      present.push_back(segment);
    }
  }
  // A playlist that would list nothing is not worth a file.
  if (present.empty()) return false;
  // A closed local playlist of 10 segments with 9 on the share is published open; it is closed
  // once all 10 are there.
  const bool complete = contents->closed && present.size() == contents->segments.size();
  // Counted now because present is moved away on the next line.
  const size_t listed = present.size();
  std::string published = archive::RenderRecordingPlaylist(std::move(present), complete);
  if (published == folder.text) return false;

  const std::string dest = archive::SharePath(event_name_, label, archive::kRecordingPlaylistName);
  if (auto st = writeToShare(dest, published); !st) {
    logging::Console(fmt::format("Failed to publish playlist {}: {}", dest, st.error().Message()));
    logger_.Warn("failed to publish playlist", {{"dest", dest}, {"error", st.error()}});
    std::lock_guard lock(mu_);
    markLocked(label);  // tried again on the next turn
    return false;
  }
  logger_.Debug("playlist published",
                {{"dest", dest}, {"segments", static_cast<int64_t>(listed)}, {"closed", complete}});
  // Read before the text is replaced. The text is stored only after a successful write, so a
  // failed one still differs on the retry and is written then.
  const bool first = folder.text.empty();
  folder.text = std::move(published);
  return first;
}

// Needs publish_mu_, as it reads folders_ and changes index_text_.
void PlaylistPublisher::publishIndex() {
  const std::string local = utils::SafeJoin(event_dir_, {archive::kEventIndexName});
  auto text = utils::ReadFile(local);
  if (!text) {
    if (!Is(text.error(), kNotExist)) {
      logger_.Warn("failed to read event index", {{"path", local}, {"error", text.error()}});
    }
    return;
  }
  auto index = archive::ParseEventIndex(*text);
  if (!index) {
    logger_.Warn("ignoring event index", {{"path", local}, {"error", index.error()}});
    return;
  }
  auto published = [&](const std::string& label) {
    auto it = folders_.find(label);
    if (it != folders_.end() && !it->second.text.empty()) return true;
    // Published by an earlier run.
    auto exists = nas_->FileExists(
        archive::SharePath(event_name_, label, archive::kRecordingPlaylistName), 0);
    return exists && *exists;
  };
  std::vector<archive::IndexedVariant> present;
  for (auto& v : index->variants) {
    if (published(v.label)) present.push_back(std::move(v));
  }
  // With no variant published there is nothing to play, so no index is written.
  if (present.empty()) return;
  // A rendition the variants carry has no folder; a variant whose audio or
  // subtitles are not there yet is listed without them until they are.
  std::vector<archive::IndexedRendition> audio;
  for (auto& r : index->audio) {
    if (r.label.empty() || published(r.label)) audio.push_back(std::move(r));
  }
  // Subtitles join the audio renditions in one list, but always need a published folder, while
  // audio without a label is kept as it is.
  for (auto& r : index->subtitles) {
    if (published(r.label)) audio.push_back(std::move(r));
  }
  std::string rendered = archive::RenderEventIndex(present, audio);
  // index_text_ starts empty, so the first index of a run is written even if the share already
  // holds the same one.
  if (rendered == index_text_) return;
  const std::string dest = archive::SharePath(event_name_, "", archive::kEventIndexName);
  if (auto st = writeToShare(dest, rendered); !st) {
    logging::Console(
        fmt::format("Failed to publish event index {}: {}", dest, st.error().Message()));
    logger_.Warn("failed to publish event index", {{"dest", dest}, {"error", st.error()}});
    std::lock_guard lock(mu_);
    index_.dirty = true;
    cv_.notify_all();
    return;
  }
  index_text_ = std::move(rendered);
}

}  // namespace segmill::transfer
