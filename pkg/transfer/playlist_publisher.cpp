/*
 * Keeps the playlists and index of one event on the share in step with the files that have arrived
 * there. Callers only leave marks and file names under mu_; Run takes what is due, PublishAll
 * takes everything, and both then hold publish_mu_ while each folder goes through reading,
 * matching and writing. Entries read from the local playlist stay in the folder's state until a
 * write that contains them succeeds, so a failed pass loses nothing and is marked for another
 * turn. The index comes last in a pass, because it lists only variants whose playlist is already
 * there.
 */
#include "pkg/transfer/playlist_publisher.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/archive/layout.h"
#include "pkg/archive/playlist_reader.h"
#include "pkg/archive/recording_playlist.h"
#include "pkg/transfer/event_files.h"
#include "pkg/transfer/walk.h"
#include "pkg/utils/dir_listing.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {

// event_name_ is computed from the cleaned event_dir_, and members are initialised in the order
// they are declared, so event_dir_ must stay declared first.
PlaylistPublisher::PlaylistPublisher(std::string event_dir, std::shared_ptr<nas::NASService> nas,
                                     logging::Logger logger, PublisherOptions options)
    : event_dir_(utils::CleanPath(event_dir)),
      event_name_(utils::BaseName(event_dir_)),
      nas_(std::move(nas)),
      logger_(std::move(logger)),
      options_(options) {}

// For "720p/a.ts" below the event folder the directory part is "720p", which is the label. A file
// directly in the event folder gives "." and one in "720p/x" gives a name with a slash; both
// return empty text, as does a path with no relative form.
std::string PlaylistPublisher::labelOf(const std::string& path) const {
  auto rel = RelativePath(event_dir_, path);
  if (!rel) return "";
  std::string dir = utils::DirName(*rel);
  if (dir == "." || dir.find('/') != std::string::npos) return "";
  return dir;
}

// The caller holds mu_. The first mark of a label creates its record, which is then kept, so the
// time of its last turn goes on limiting how often it is published.
void PlaylistPublisher::markLocked(const std::string& label) {
  waiting_[label].dirty = true;
  cv_.notify_all();
}

void PlaylistPublisher::LocalChanged(const std::string& path) {
  switch (ClassifyEventFile(event_dir_, path)) {
    case EventFile::kVariantPlaylist: {
      std::lock_guard lock(mu_);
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

// The name and the mark are set under one lock, so the turn that takes the mark also gets the
// name.
void PlaylistPublisher::SegmentOnShare(const std::string& local_path) {
  std::string label = labelOf(local_path);
  if (label.empty()) return;
  std::lock_guard lock(mu_);
  waiting_[label].names.push_back(utils::BaseName(local_path));
  markLocked(label);
}

Status PlaylistPublisher::Run(const Context& ctx) {
  // Run checks the context while holding mu_, and this callback takes mu_ before it notifies. An
  // end of the context therefore cannot fall between that check and the wait, where the wake-up
  // would be lost.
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
          // A folder never taken before is due at once. With a min_interval of 1 s, one taken at
          // 10.0 s and marked at 10.3 s is due at 11.0 s, and further marks until then join the
          // same turn. The earliest such time becomes the wait's deadline.
          const auto at = w.last ? *w.last + options_.min_interval : now;
          if (at > now) {
            next = next ? std::min(*next, at) : at;
            return false;
          }
          // The mark is cleared before publishing starts, so a change that comes in meanwhile sets
          // it again and gets a turn of its own.
          w.dirty = false;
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
    // mu_ has been released by now. publishFolder locks it again to mark and to report, and the
    // lock order wants publish_mu_ first.
    std::lock_guard publishing(publish_mu_);
    for (auto& [label, names] : due) {
      // A folder written for the first time makes its variant eligible for the index, so the index
      // is rendered again even though its local file did not change.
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
    // Takes every known label, marked or not, since entries may be waiting in a folder that has
    // not changed. The names have to be carried along: once the mark is cleared, no later turn
    // would be prompted to pick them up.
    for (auto& [label, w] : waiting_) {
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
      // The bare lookup adds the folder with no names if it is new and leaves names already
      // collected for it untouched.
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
  // A failed query counts as absent: the entry goes on waiting, which is better than a playlist
  // naming a file that may not be there.
  auto exists = nas_->FileExists(archive::SharePath(event_name_, label, file), size);
  return exists && *exists;
}

Status PlaylistPublisher::writeToShare(const std::string& relative, const std::string& text) const {
  return nas_->WriteFile(relative, text);
}

namespace {

archive::SegmentId IdOf(const archive::RecordedSegment& s) { return {s.epoch, s.sequence}; }

}  // namespace

// Reads the counts left by the last finished pass, so a status query never waits for a write to
// the share. A folder not yet published reports zeros.
PlaylistPublisher::Held PlaylistPublisher::Pending(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(label);
  return it == held_.end() ? Held{} : it->second;
}

Result<std::vector<archive::RecordedSegment>> PlaylistPublisher::readShare(
    const std::string& label) const {
  std::vector<archive::RecordedSegment> entries;
  auto text =
      nas_->ReadFile(archive::SharePath(event_name_, label, archive::kRecordingPlaylistName));
  if (!text) {
    // No playlist yet simply means that nothing is listed. Any other error must fail the pass,
    // because a whole write based on an empty list would drop the entries already published.
    if (Is(text.error(), kNotExist)) return entries;
    return Fail(text.error());
  }
  // A killed run may have left an append cut short: a last line without its
  // '\n' is no entry.
  archive::PlaylistReader reader;
  if (auto st = reader.Feed(*text, entries); !st) return Fail(st.error());
  return entries;
}

Result<std::vector<archive::RecordedSegment>> PlaylistPublisher::readWholeLocal(
    const std::string& label) const {
  auto text =
      utils::ReadFile(utils::SafeJoin(event_dir_, {label, archive::kRecordingPlaylistName}));
  if (!text) return Fail(text.error());
  std::vector<archive::RecordedSegment> entries;
  archive::PlaylistReader reader;
  if (auto st = reader.Feed(*text, entries); !st) return Fail(st.error());
  return entries;
}

// If the share lists 4, 5 and 7 and the local playlist 5, 6 and 7, then 5 and 7 are taken from the
// local one, 6 goes to `unlisted`, and 4 is kept as the share describes it. The result is 5, 7, 4,
// so the caller still has to put it in order.
Result<std::vector<archive::RecordedSegment>> PlaylistPublisher::onShare(
    const std::string& label, std::vector<archive::RecordedSegment> local,
    const std::function<void(archive::RecordedSegment)>& unlisted) const {
  auto listed = readShare(label);
  if (!listed) return Fail(listed.error());
  // The share's playlist says which entries are there; the local one says
  // what they are. Read back, a discontinuity the share's lines carry may
  // only mark a hole or an entry appended late, which no longer holds once
  // they are in order; the local playlist lists the source's own.
  std::vector<std::pair<archive::SegmentId, bool>> ids;  // and whether the local one lists it
  ids.reserve(listed->size());
  for (const auto& s : *listed) ids.emplace_back(IdOf(s), false);
  std::ranges::sort(ids);
  std::vector<archive::RecordedSegment> entries;
  entries.reserve(listed->size());
  for (auto& s : local) {
    // Searching with false finds the first pair of that id whatever its flag says, so setting
    // flags during the loop does not upset the binary search.
    auto it = std::ranges::lower_bound(ids, std::pair(IdOf(s), false));
    if (it != ids.end() && it->first == IdOf(s)) {
      it->second = true;
      entries.push_back(std::move(s));
    } else if (unlisted) {
      unlisted(std::move(s));
    }
  }
  local = {};
  for (auto& s : *listed) {
    auto it = std::ranges::lower_bound(ids, std::pair(IdOf(s), false));
    if (!it->second) entries.push_back(std::move(s));  // on the share, no longer listed here
  }
  return entries;
}

bool PlaylistPublisher::readLocal(const std::string& label, Folder& folder,
                                  std::optional<std::vector<archive::RecordedSegment>>& share) {
  const std::string local = utils::SafeJoin(event_dir_, {label, archive::kRecordingPlaylistName});
  auto read = folder.local.Next(local);
  if (!read) {
    if (!Is(read.error(), kNotExist)) {
      logger_.Warn("failed to read recording playlist", {{"path", local}, {"error", read.error()}});
    }
    return false;
  }
  folder.local_closed = read->closed;
  folder.local_iframes = read->iframes;
  if (read->from_start) {
    // Another file, or the first look: what waits is found again, against
    // what the share's playlist lists.
    folder.entries.clear();
    folder.rewrite = true;
    auto listed = onShare(label, std::move(read->entries), [&](archive::RecordedSegment s) {
      // Not reported since it was read from a replaced playlist: looked for once.
      folder.entries.push_back({std::move(s)});
    });
    if (!listed) {
      logger_.Warn("failed to read the share's playlist",
                   {{"label", label}, {"error", listed.error()}});
      // The entries just read have been handed over and are gone. Without the restart the next
      // pass would see only lines added later and never publish these.
      folder.local.Restart();
      return false;
    }
    share = std::move(*listed);
    return true;
  }
  for (auto& s : read->entries) {
    // An entry whose local file the clean-up has already deleted may never be
    // reported: looked for once.
    const bool gone = !utils::PathExists(utils::SafeJoin(event_dir_, {label, s.file}));
    // A file still here has its report ahead of it, so the entry counts as looked for and costs no
    // query to the share.
    folder.entries.push_back({std::move(s), false, !gone});
  }
  return true;
}

// Many fragments can name one init section, but its report is used up by the first match.
// Remembering it in `inits` lets the later ones pass.
bool PlaylistPublisher::initOnShare(const std::string& label, Folder& folder,
                                    const std::string& init, bool look) {
  if (folder.inits.contains(init)) return true;
  if (folder.reports.erase(init) == 0 && !(look && isOnShare(label, init))) return false;
  folder.inits.insert(init);
  return true;
}

void PlaylistPublisher::resolve(const std::string& label, Folder& folder, bool look) {
  for (Entry& e : folder.entries) {
    const archive::RecordedSegment& s = e.segment;
    if (s.gap || e.on_share) continue;
    // An entry gets one query of its own; after that only a report or a pass with `look` can
    // settle it. A report that matches is used up and spares the query.
    const bool looking = look || !e.looked;
    e.looked = true;
    e.on_share = folder.reports.erase(s.file) > 0 || (looking && isOnShare(label, s.file));
  }
}

void PlaylistPublisher::dropOldReports(Folder& folder) const {
  const auto now = Clock::now();
  // Expiry runs first, so the limit evicts reports that are still fresh only when too many of
  // those remain.
  std::erase_if(folder.reports,
                [&](const auto& r) { return now - r.second > options_.report_life; });
  while (folder.reports.size() > options_.max_reports) {
    folder.reports.erase(
        std::ranges::min_element(folder.reports, {}, [](const auto& r) { return r.second; }));
  }
}

Status PlaylistPublisher::writeWhole(const std::string& label, Folder& folder,
                                     std::vector<archive::RecordedSegment> share,
                                     const std::vector<const archive::RecordedSegment*>& ready,
                                     bool closed) {
  share.reserve(share.size() + ready.size());
  // Copied rather than moved: the pointers lead into folder.entries, which must stay intact in
  // case the write fails.
  for (const auto* s : ready) share.push_back(*s);
  archive::RenderedPlaylist whole =
      archive::RenderWholePlaylist(std::move(share), closed, folder.local_iframes);
  // A playlist that would list nothing is not worth a file.
  if (whole.count == 0) return Ok();
  const std::string dest = archive::SharePath(event_name_, label, archive::kRecordingPlaylistName);
  if (auto st = writeToShare(dest, whole.text); !st) return st;
  logger_.Debug(
      "playlist published",
      {{"dest", dest}, {"segments", static_cast<int64_t>(whole.count)}, {"closed", closed}});
  // The folder's state changes only after the write has succeeded. The size and line state kept
  // here are what the next append continues from.
  folder.header = whole.header;
  folder.lines = std::move(whole.lines);
  folder.size = static_cast<int64_t>(whole.text.size());
  folder.ordered = true;
  folder.last = whole.last;
  folder.closed = closed;
  folder.written = true;
  folder.rewrite = false;
  return Ok();
}

Status PlaylistPublisher::append(const std::string& label, Folder& folder,
                                 const std::vector<const archive::RecordedSegment*>& ready) {
  std::string text;
  // Works on a copy, so a failed append leaves the folder's line state as it was.
  archive::PlaylistLines lines = folder.lines;
  for (const auto* s : ready) lines.Append(text, archive::RefOf(*s));
  const std::string dest = archive::SharePath(event_name_, label, archive::kRecordingPlaylistName);
  if (auto st = nas_->AppendFile(dest, text, folder.size); !st) {
    folder.rewrite = true;  // what the share holds now is read back and written whole
    return st;
  }
  logger_.Debug("playlist appended",
                {{"dest", dest}, {"segments", static_cast<int64_t>(ready.size())}});
  folder.lines = lines;
  folder.size += static_cast<int64_t>(text.size());
  for (const auto* s : ready) {
    // With 7 as the last number, appending 9 and then 8 clears `ordered` at 8 and leaves 9 as the
    // last. The flag stays cleared until the next whole write.
    if (!(folder.last < IdOf(*s))) folder.ordered = false;
    folder.last = std::max(folder.last, IdOf(*s));
  }
  return Ok();
}

bool PlaylistPublisher::publishFolder(const std::string& label, std::vector<std::string> arrived,
                                      bool look_again) {
  // Links are never followed: the files of a linked folder are never moved.
  struct stat dir {};
  const std::string local_dir = utils::SafeJoin(event_dir_, {label});
  if (::lstat(local_dir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
  Folder& folder = folders_[label];
  const auto now = Clock::now();
  // A file reported twice keeps one record with the newer time, which starts its report_life
  // again.
  for (auto& name : arrived) folder.reports.insert_or_assign(std::move(name), now);

  std::optional<std::vector<archive::RecordedSegment>> share;
  const bool first = !folder.written;
  if (readLocal(label, folder, share)) {
    resolve(label, folder, look_again);
    // In the order listed, each entry whose file is there, with its init
    // section for a fragment; a gap has no file to wait for.
    std::vector<const archive::RecordedSegment*> ready;
    // `ready` points into folder.entries, so that vector must not grow or shrink until the write
    // is done.
    for (Entry& e : folder.entries) {
      const auto& s = e.segment;
      e.ready = s.gap ||
                (e.on_share && (s.init.empty() || initOnShare(label, folder, s.init, look_again)));
      if (e.ready) ready.push_back(&s);
    }
    // If the local playlist is closed but one of three waiting entries is not ready, the other two
    // are still published and the playlist stays open. The pass that finds the last one ready
    // finishes it.
    const bool closed = folder.local_closed && ready.size() == folder.entries.size();
    const bool whole =
        folder.rewrite || (closed && !folder.closed) || (look_again && !folder.ordered) ||
        std::ranges::any_of(
            ready, [&](const auto* s) { return !folder.header.Covers(archive::RefOf(*s)); });
    Status st = Ok();
    if (whole) {
      // When the local playlist was read from its start, readLocal has already supplied the
      // share's entries. Otherwise they are read back here, and the whole local playlist is read
      // again to describe them.
      if (!share) {
        auto local = readWholeLocal(label);
        if (!local) {
          st = Fail(local.error());
        } else if (auto listed = onShare(label, std::move(*local), nullptr)) {
          share = std::move(*listed);
        } else {
          st = Fail(listed.error());
        }
      }
      if (st) st = writeWhole(label, folder, std::move(*share), ready, closed);
    } else if (!ready.empty()) {
      st = append(label, folder, ready);
    }
    if (!st) {
      const std::string dest =
          archive::SharePath(event_name_, label, archive::kRecordingPlaylistName);
      logging::Console(
          fmt::format("Failed to publish playlist {}: {}", dest, st.error().Message()));
      logger_.Warn("failed to publish playlist", {{"dest", dest}, {"error", st.error()}});
      std::lock_guard lock(mu_);
      // The entries are still waiting, as they are erased only on success. Run's min_interval also
      // spaces these retries.
      markLocked(label);  // tried again on the next turn
    } else {
      std::erase_if(folder.entries, [](const Entry& e) { return e.ready; });
    }
  }
  // Runs even when there was no playlist to read, so that reports for such a folder stay bounded
  // too.
  dropOldReports(folder);
  std::lock_guard lock(mu_);
  held_[label] = {folder.entries.size(), folder.reports.size()};
  return first && folder.written;
}

// Needs publish_mu_, for folders_ and index_text_.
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
    if (it != folders_.end() && it->second.written) return true;
    // Published by an earlier run.
    auto exists = nas_->FileExists(
        archive::SharePath(event_name_, label, archive::kRecordingPlaylistName), 0);
    return exists && *exists;
  };
  std::vector<archive::IndexedVariant> present;
  for (auto& v : index->variants) {
    if (published(v.label)) present.push_back(std::move(v));
  }
  // With no variant published there is nothing to play, so no index is written and one already on
  // the share is left alone.
  if (present.empty()) return;
  // A rendition the variants carry has no folder; a variant whose audio or
  // subtitles are not there yet is listed without them until they are.
  std::vector<archive::IndexedRendition> audio;
  for (auto& r : index->audio) {
    if (r.label.empty() || published(r.label)) audio.push_back(std::move(r));
  }
  // Subtitles join the audio renditions in one list, after them, but always need a published
  // folder of their own.
  for (auto& r : index->subtitles) {
    if (published(r.label)) audio.push_back(std::move(r));
  }
  std::string rendered = archive::RenderEventIndex(present, audio);
  // Skips the write when the text equals what this process last wrote. index_text_ starts empty,
  // so the first index rendered in a run is written even if the share already has the same one.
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
  // Remembered only after a successful write; otherwise the retry would find the text unchanged
  // and skip it.
  index_text_ = std::move(rendered);
}

}  // namespace segmill::transfer
