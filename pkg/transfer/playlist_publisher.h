// Publishes an event's recording playlists and its index on the share, so the
// share holds a playable archive that never names a file it lacks.
//
// A variant's playlist is not copied as it is: the share gets the entries of
// the local playlist whose files are complete on the share. The local
// playlist is followed as it grows (PlaylistTail): only its new bytes are
// read. Its entries wait, in the order listed, until their file (and a
// fragment's init section) is on the share; then their lines are appended to
// the share's playlist, in one write of whole lines. An entry that is late
// does not hold up the ones after it: those are appended and the late one
// waits, to be appended where it comes once its file is there. The lines
// carry each entry's true number, so a hole or an entry that goes back reads
// back right, and the dispatcher, which copies the newest file first, keeps
// the share's playlist at the live edge through and after an outage.
//
// The share's playlist is written whole, under a hidden temporary name
// renamed into place, only when appending cannot do: the first publish of a
// folder by this process, a local playlist replaced (another inode, or one
// that shrank), an entry its header does not cover (archive::PlaylistHeader),
// an append that failed, and when it is to be finished: once the local one is
// closed and no entry waits, it becomes a VOD playlist with #EXT-X-ENDLIST.
// A whole write renders the entries the share's playlist already lists (read
// back from the share) with the waiting ones now there, in order of epoch and
// number: the text of the whole local playlist cut down to what the share has.
//
// What is on the share is learnt from the transfer queue (SegmentOnShare, for
// each file it copied or found there) and, for an entry it never reported, by
// looking on the share once: when the local playlist is read from its start,
// and when an entry is first read whose local file is gone (the clean-up
// deletes only after a verified copy). A report waits for the entry it names
// for a while (PublisherOptions), as the recorder lists a segment only after
// its file is complete; one the playlist never lists is dropped then.
//
// Memory per folder is what waits: entries not yet on the share's playlist,
// reports not yet listed, and the folder's init sections known there (a few).
// Nothing grows with what is published.
//
// Publishing is triggered by a change of a folder's local playlist or a
// segment of it reaching the share, and coalesced: Run publishes each folder
// at most once per min_interval. PublishAll publishes everything at once,
// looks on the share again for every waiting entry, and writes the share's
// playlist whole where appends left it out of order (the end of a scan, the
// shutdown).
//
// Thread safety: every public operation is safe for concurrent use. mu_
// guards the folders waiting to be published and what Pending reports, and is
// held only to mark or take them; publish_mu_ serialises the publishing
// passes, which read local files and write the share without mu_ held. Lock
// order: publish_mu_, then mu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/archive/layout.h"
#include "pkg/archive/recording_playlist.h"
#include "pkg/logging/logging.h"
#include "pkg/nas/nas.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"
#include "pkg/transfer/playlist_tail.h"

namespace segmill::transfer {

struct PublisherOptions {
  // A folder's playlist is published at most this often while Run runs.
  Duration min_interval = std::chrono::seconds(1);
  // A file reported on the share that the local playlist does not list is
  // remembered this long, and at most `max_reports` of them per folder (the
  // oldest go first).
  Duration report_life = std::chrono::seconds(60);
  size_t max_reports = 4096;
};

class PlaylistPublisher {
 public:
  // `event_dir` is the local event folder; its base name is the event's
  // folder on the share.
  PlaylistPublisher(std::string event_dir, std::shared_ptr<nas::NASService> nas,
                    logging::Logger logger, PublisherOptions options = {});
  PlaylistPublisher(const PlaylistPublisher&) = delete;
  PlaylistPublisher& operator=(const PlaylistPublisher&) = delete;

  // A variant playlist or the event index under the event folder was written
  // (or found by a scan). Other paths are ignored.
  void LocalChanged(const std::string& path);
  // The file at `local_path`, a segment in a variant folder of the event, is
  // complete on the share. Other paths are ignored.
  void SegmentOnShare(const std::string& local_path);

  // Publishes what changed until the context ends; returns its error.
  Status Run(const Context& ctx);
  // Publishes every variant playlist found in the event folder, then the
  // index, looking on the share again for entries not known to be there.
  void PublishAll();

  // What a folder's publishing holds while it waits, for status: entries of
  // the local playlist not yet on the share's, and reports of files on the
  // share not yet listed. Both fall back to 0 once all is published.
  struct Held {
    size_t entries = 0;
    size_t reports = 0;
  };
  Held Pending(const std::string& label) const;

 private:
  // A folder waiting for its turn.
  struct Waiting {
    bool dirty = false;
    std::optional<Clock::time_point> last;  // when it was last taken
    std::vector<std::string> names;         // files reported on the share since then
  };
  // A local entry not yet on the share's playlist.
  struct Entry {
    archive::RecordedSegment segment;
    bool on_share = false;  // its file is complete there
    bool looked = false;    // looked for on the share once
    bool ready = false;     // being published
  };
  // What this process knows of a folder's playlists.
  struct Folder {
    PlaylistTail local;
    bool local_closed = false;
    bool local_iframes = false;  // the local playlist is one of I-frames
    std::vector<Entry> entries;  // waiting, in the order listed
    // Files reported on the share and not yet matched, with when.
    std::unordered_map<std::string, Clock::time_point> reports;
    // The init sections known on the share: a folder has a few.
    std::unordered_set<std::string> inits;
    // The share's playlist as this process wrote it: `written` once it has.
    bool written = false;
    bool rewrite = true;  // the next publish writes it whole
    archive::PlaylistHeader header;
    archive::PlaylistLines lines;
    int64_t size = 0;  // its bytes
    // Whether it lists entries in order of (epoch, number), and the last one.
    bool ordered = true;
    archive::SegmentId last;
    bool closed = false;
  };

  // The variant folder of a path directly inside one, or empty text.
  std::string labelOf(const std::string& path) const;
  void markLocked(const std::string& label);
  // Publishes one folder's playlist; returns whether it was written for the
  // first time. Needs publish_mu_.
  bool publishFolder(const std::string& label, std::vector<std::string> arrived, bool look_again);
  // Reads what the local playlist gained into `folder`; with `share` the
  // entries the share's playlist lists, read back when it was read from its
  // start. Returns false when there is nothing to publish from.
  bool readLocal(const std::string& label, Folder& folder,
                 std::optional<std::vector<archive::RecordedSegment>>& share);
  // Decides which waiting entries are on the share; `look` looks there for
  // any not known to be.
  void resolve(const std::string& label, Folder& folder, bool look);
  bool initOnShare(const std::string& label, Folder& folder, const std::string& init, bool look);
  // The entries the share's playlist lists, as far as its lines are whole.
  Result<std::vector<archive::RecordedSegment>> readShare(const std::string& label) const;
  // The entries of the whole local playlist, as far as its lines are whole.
  Result<std::vector<archive::RecordedSegment>> readWholeLocal(const std::string& label) const;
  // The entries the share's playlist lists, as `local` (the whole local
  // playlist) has them where it lists them; `unlisted`, when given, gets the
  // entries of `local` the share's playlist lacks.
  Result<std::vector<archive::RecordedSegment>> onShare(
      const std::string& label, std::vector<archive::RecordedSegment> local,
      const std::function<void(archive::RecordedSegment)>& unlisted) const;
  // Writes the share's playlist whole: `share` and `ready`, in order.
  Status writeWhole(const std::string& label, Folder& folder,
                    std::vector<archive::RecordedSegment> share,
                    const std::vector<const archive::RecordedSegment*>& ready, bool closed);
  Status append(const std::string& label, Folder& folder,
                const std::vector<const archive::RecordedSegment*>& ready);
  void dropOldReports(Folder& folder) const;
  void publishIndex();
  bool isOnShare(const std::string& label, const std::string& file) const;
  Status writeToShare(const std::string& relative, const std::string& text) const;

  const std::string event_dir_;
  const std::string event_name_;
  const std::shared_ptr<nas::NASService> nas_;
  const logging::Logger logger_;
  const PublisherOptions options_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;          // a folder was marked, or the run ended
  std::map<std::string, Waiting> waiting_;  // GUARDED_BY(mu_), by label
  Waiting index_;                           // GUARDED_BY(mu_): the event index
  std::map<std::string, Held> held_;        // GUARDED_BY(mu_), by label

  std::mutex publish_mu_;
  std::map<std::string, Folder> folders_;  // GUARDED_BY(publish_mu_), by label
  std::string index_text_;                 // GUARDED_BY(publish_mu_)
};

}  // namespace segmill::transfer
